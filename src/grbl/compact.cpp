// The compact wire form of a program (see compact.hpp and docs/compact.md).
#include "grbl/compact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "grbl/session/job.hpp"

namespace quillrace::grbl {

std::optional<GrblFloat> grbl_read_float(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // The controller keeps at most eight digits (leading zeros count) and drops the rest,
    // scaling by ten for each dropped digit before the point.
    constexpr int kMaxIntDigits = 8;
    std::uint32_t intval = 0;
    int exp = 0;
    int ndigit = 0;
    bool decimal = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++ndigit;
            if (ndigit <= kMaxIntDigits) {
                if (decimal) --exp;
                intval = intval * 10 + static_cast<std::uint32_t>(c - '0');
            } else if (!decimal) {
                ++exp;
            }
        } else if (c == '.' && !decimal) {
            decimal = true;
        } else {
            return std::nullopt;
        }
    }
    if (ndigit == 0) return std::nullopt;
    // The AVR's doubles are floats; a host build scales in double and rounds back each time.
    float avr = static_cast<float>(intval);
    float host = avr;
    if (avr != 0.0f) {
        while (exp <= -2) {
            avr = avr * 0.01f;
            host = static_cast<float>(static_cast<double>(host) * 0.01);
            exp += 2;
        }
        if (exp < 0) {
            avr = avr * 0.1f;
            host = static_cast<float>(static_cast<double>(host) * 0.1);
        } else {
            for (; exp > 0; --exp) {
                avr = avr * 10.0f;
                host = static_cast<float>(static_cast<double>(host) * 10.0);
            }
        }
    }
    return GrblFloat{negative ? -avr : avr, negative ? -host : host};
}

namespace {

bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
bool same(const GrblFloat& a, const GrblFloat& b) { return same(a.avr, b.avr) && same(a.host, b.host); }

GrblFloat to_mm(GrblFloat v, bool inches) {
    if (!inches) return v;
    return {v.avr * 25.4f, static_cast<float>(static_cast<double>(v.host) * 25.4)};
}
GrblFloat plus(GrblFloat a, float k) { return {a.avr + k, a.host + k}; }
GrblFloat plus(GrblFloat a, GrblFloat b) { return {a.avr + b.avr, a.host + b.host}; }

long step_of(float target, float steps_per_mm) { return std::lround(target * steps_per_mm); }

// A number's text without what the reader ignores: no '+', no leading zeros before the point,
// no trailing zeros after it, no bare point ("0.500" -> ".5", "-0.5" -> "-.5", "10." -> "10").
std::string shortest_text(std::string_view t) {
    std::string sign;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        if (t.front() == '-') sign = "-";
        t.remove_prefix(1);
    }
    std::string_view whole = t.substr(0, t.find('.'));
    std::string_view frac =
        whole.size() < t.size() ? t.substr(whole.size() + 1) : std::string_view();
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    std::string out = sign;
    out.append(whole);
    if (!frac.empty()) {
        out.push_back('.');
        out.append(frac);
    }
    if (out.empty() || out == "-") out += "0";
    return out;
}

// A number as written: its text and what the controller reads from it.
struct Num {
    std::string text;
    GrblFloat value;
};

// The shortest text the reader turns into exactly the same float as `original` does.
Num exact_num(std::string_view original, const GrblFloat& value) {
    std::string candidates[3] = {shortest_text(original), {}, std::string(original)};
    // A leading zero changes the reader's digit count, so it can matter near eight digits.
    std::string& c = candidates[0];
    if (!c.empty() && c.front() == '.') candidates[1] = "0" + c;
    else if (c.size() > 1 && c[0] == '-' && c[1] == '.') candidates[1] = "-0" + c.substr(1);
    for (const std::string& text : candidates) {
        if (text.empty()) continue;
        if (auto v = grbl_read_float(text); v && same(*v, value)) return Num{text, value};
    }
    return Num{std::string(original), value};
}

// ---- one line --------------------------------------------------------------------------------

enum class Group { Motion, Plane, Distance, FeedMode, Units, Wcs, Spindle };
constexpr int kGroups = 7;

// A line the transform understands: the words it holds, by meaning.
struct Block {
    std::array<std::optional<int>, kGroups> modal;  // the G or M number given in each group
    std::vector<std::string> kept;                  // words always written (N, M7-M9, G40, G61)
    std::optional<Num> f, s;
    std::array<std::optional<Num>, 3> axis;
    bool has_axis() const { return axis[0] || axis[1] || axis[2]; }
};

// Reads the stripped, upper-cased line into `b`; false for anything it leaves alone.
bool parse_block(std::string_view line, Block& b) {
    std::size_t i = 0;
    std::uint32_t value_seen = 0;
    std::array<bool, kGroups> group_seen{};
    bool coolant_seen = false;
    while (i < line.size()) {
        const char letter = line[i++];
        if (letter < 'A' || letter > 'Z') return false;
        const std::size_t start = i;
        while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.' ||
                                   ((line[i] == '-' || line[i] == '+') && i == start)))
            ++i;
        const std::string_view text = line.substr(start, i - start);
        const std::optional<GrblFloat> v = grbl_read_float(text);
        if (!v) return false;
        if (letter == 'G' || letter == 'M') {
            // Command numbers are plain integers here: G38.2, G43.1 and the like are left alone.
            const float f = v->avr;
            if (f < 0 || f != std::floor(f) || !same(v->avr, v->host) || f > 100) return false;
            const int n = static_cast<int>(f);
            std::optional<Group> g;
            if (letter == 'G') {
                switch (n) {
                    case 0: case 1: g = Group::Motion; break;
                    case 17: case 18: case 19: g = Group::Plane; break;
                    case 20: case 21: g = Group::Units; break;
                    case 90: case 91: g = Group::Distance; break;
                    case 93: case 94: g = Group::FeedMode; break;
                    case 54: case 55: case 56: case 57: case 58: case 59: g = Group::Wcs; break;
                    case 40: case 61: {
                        // Accepted and without effect; each is alone in its group.
                        const std::string w = n == 40 ? "G40" : "G61";
                        for (const std::string& k : b.kept)
                            if (k == w) return false;
                        b.kept.push_back(w);
                        continue;
                    }
                    default: return false;
                }
            } else {
                switch (n) {
                    case 3: case 4: case 5: g = Group::Spindle; break;
                    case 7: case 8: case 9:
                        if (coolant_seen) return false;
                        coolant_seen = true;
                        b.kept.push_back("M" + std::to_string(n));
                        continue;
                    default: return false;
                }
            }
            const auto gi = static_cast<std::size_t>(*g);
            if (group_seen[gi]) return false;  // two words of one modal group: an error
            group_seen[gi] = true;
            b.modal[gi] = n;
            continue;
        }
        int bit = 0;
        switch (letter) {
            case 'F': bit = 1; break;
            case 'S': bit = 2; break;
            case 'X': bit = 3; break;
            case 'Y': bit = 4; break;
            case 'Z': bit = 5; break;
            case 'N': bit = 6; break;
            default: return false;
        }
        if (value_seen & (1u << bit)) return false;  // a repeated word: an error
        value_seen |= 1u << bit;
        if ((letter == 'F' || letter == 'S' || letter == 'N') && (v->avr < 0 || v->host < 0))
            return false;  // refused by the controller
        if (letter == 'N') {
            b.kept.insert(b.kept.begin(), "N" + std::string(text));
            continue;
        }
        Num num{std::string(text), *v};
        if (letter == 'F') b.f = num;
        else if (letter == 'S') b.s = num;
        else b.axis[static_cast<std::size_t>(letter - 'X')] = num;
    }
    return true;
}

// ---- the transform ---------------------------------------------------------------------------

struct Modal {
    std::array<std::optional<int>, kGroups> g;
    std::optional<GrblFloat> feed;   // mm/min, in G94
    std::optional<GrblFloat> speed;  // S
};

// The last line that wrote one axis rounded, so that its exact word can be put back: while it
// exists the controller's float position on that axis is not the original's.
struct Writer {
    std::size_t line = 0;
    std::vector<std::string> words;
    std::size_t word = 0;
    std::string exact;
};

}  // namespace

// Output lines are held in a deque from the oldest one not yet taken (`base_`); those before
// `final_` can no longer change. A line stays open while a Writer record or the pending Run
// points at it: a later line may still rewrite it.
class CompactStream::Impl {
public:
    Impl(const CompactOptions& o, std::size_t window) : opt_(o), window_(window ? window : 1) {
        if (o.offsets) st_.g[idx(Group::Wcs)] = 54 + o.offsets->active;
    }

    void push(std::string_view raw) {
        line(raw);
        settle();
    }

    bool pop(std::string& out) {
        if (base_ == final_) return false;
        out = std::move(out_.front());
        out_.pop_front();
        ++base_;
        return true;
    }

    void finish() {
        flush();
        make_final(next_index());
    }

    std::size_t held() const { return out_.size(); }
    const CompactStats& stats() const { return stats_; }

private:
    std::size_t next_index() const { return base_ + out_.size(); }
    std::string& line_at(std::size_t index) { return out_[index - base_]; }

    // The oldest line a later line may still rewrite; next_index() when there is none.
    std::size_t oldest_open() const {
        std::size_t open = next_index();
        if (run_) open = std::min(open, run_->line);
        for (const auto& w : writer_)
            if (w) open = std::min(open, w->line);
        return open;
    }

    // Makes final the lines before the oldest open one, and the oldest open one itself while
    // it is further back than the window allows: its rounded words go back to their exact form
    // (always right, only longer) and a merge run on it is written as it stands (the next line
    // starts a new run: the same motion in one more block).
    void settle() {
        for (;;) {
            const std::size_t open = oldest_open();
            if (next_index() - open <= window_) {
                make_final(open);
                return;
            }
            if (run_ && run_->line == open) flush();
            for (std::size_t a = 0; a < 3; ++a)
                if (writer_[a] && writer_[a]->line == open) repair(a);
        }
    }

    void make_final(std::size_t upto) {
        for (; final_ < upto; ++final_) {
            const std::size_t n = job_line_pieces(line_at(final_), pieces_, scratch_);
            for (std::size_t k = 0; k < n; ++k) stats_.bytes_out += pieces_[k].size() + 1;
        }
    }

    void line(std::string_view raw) {
        ++stats_.lines;
        const std::size_t index = next_index();
        out_.emplace_back();
        std::size_t n = job_line_pieces(raw, pieces_, scratch_);
        for (std::size_t k = 0; k < n; ++k) stats_.bytes_in += pieces_[k].size() + 1;
        std::string clean;
        bool ok = n == 1 && pieces_[0].front() != '$';
        if (ok) {
            for (char c : pieces_[0]) {
                if (static_cast<unsigned char>(c) <= ' ') continue;
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                clean.push_back(c);
            }
            // The controller refuses a line longer than its line buffer; so must this one be.
            ok = !clean.empty() && clean.size() <= 79;
        }
        Block b;
        if (ok) ok = parse_block(clean, b);
        if (!ok) {
            untouched(index, raw, n, clean);
            return;
        }
        modeled(index, b);
    }

    bool inches() const { return st_.g[idx(Group::Units)] == 20; }
    static std::size_t idx(Group g) { return static_cast<std::size_t>(g); }

    // Targets are the controller's own floats when its offsets are known, otherwise the
    // programmed value in mm (equal values still mean equal targets under equal offsets).
    bool exact_targets() const {
        const auto w = st_.g[idx(Group::Wcs)];
        return opt_.offsets && !offsets_stale_ && w &&
               opt_.offsets->known[static_cast<std::size_t>(*w - 54)];
    }
    bool rounding() const { return exact_targets() && opt_.steps_per_mm.has_value(); }
    float offset(std::size_t a) const {
        if (!exact_targets()) return 0.0f;
        const CompactOffsets& o = *opt_.offsets;
        const auto w = static_cast<std::size_t>(*st_.g[idx(Group::Wcs)] - 54);
        float k = o.work[w][a] + o.g92[a];
        return k;
    }
    GrblFloat target(const GrblFloat& value, std::size_t a) const {
        GrblFloat t = plus(to_mm(value, inches()), offset(a));
        if (a == 2 && exact_targets()) t = plus(t, opt_.offsets->tool_length);
        return t;
    }

    void untouched(std::size_t index, std::string_view raw, std::size_t pieces,
                   std::string_view clean) {
        ++stats_.untouched;
        line_at(index).assign(raw);
        if (pieces == 0) return;  // blank or comment only: nothing reaches the controller
        flush();
        repair_all();
        const std::optional<int> wcs = st_.g[idx(Group::Wcs)];
        st_ = Modal{};
        // The offsets given are the controller's before the program: a line that may set one
        // (G10, G92...) leaves them unknown for the rest of it.
        if (pieces != 1 || may_change_offsets(clean)) offsets_stale_ = true;
        else st_.g[idx(Group::Wcs)] = wcs;
        forget_positions();
    }

    // Whether a line left alone may select or change an offset: G10, G43.1, G49, G54-G59,
    // G92.x, a program end (it selects G54) or anything not read as words.
    static bool may_change_offsets(std::string_view line) {
        std::size_t i = 0;
        while (i < line.size()) {
            const char letter = line[i++];
            if (letter < 'A' || letter > 'Z') return true;
            const std::size_t start = i;
            while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.' ||
                                       ((line[i] == '-' || line[i] == '+') && i == start)))
                ++i;
            const auto v = grbl_read_float(line.substr(start, i - start));
            if (!v) return true;
            const int n = static_cast<int>(std::floor(v->avr));
            if (letter == 'G' && (n == 10 || n == 43 || n == 49 || n == 92 || (n >= 54 && n <= 59)))
                return true;
            if (letter == 'M' && (n == 2 || n == 30)) return true;
        }
        return false;
    }

    void forget_positions() {
        for (std::size_t a = 0; a < 3; ++a) {
            orig_[a].reset();
            writer_[a].reset();
        }
    }

    // Puts back the exact word of the last line that wrote axis `a` rounded, so that the
    // controller's float position is the original's again before something reads it. A record
    // exists only while the position written is not the original's; once repaired it goes.
    void repair(std::size_t a) {
        if (!writer_[a]) return;
        Writer& w = *writer_[a];
        w.words[w.word] = w.exact;
        std::string text;
        for (const std::string& word : w.words) text += word;
        line_at(w.line) = text;
        // The same line may hold rounded words of other axes: their records point at it too.
        for (std::size_t o = 0; o < 3; ++o)
            if (o != a && writer_[o] && writer_[o]->line == w.line) writer_[o]->words = w.words;
        writer_[a].reset();
        --stats_.rounded;
    }
    void repair_all() {
        for (std::size_t a = 0; a < 3; ++a) repair(a);
    }

    // Modal words of `b` that change the state, in a fixed order (the controller executes a
    // block's words in its own order whatever the order of the text).
    void modal_words(const Block& b, std::vector<std::string>& words) {
        for (const std::string& k : b.kept) words.push_back(k);
        static constexpr Group kOrder[kGroups] = {Group::Units, Group::Distance, Group::FeedMode,
                                                  Group::Plane, Group::Wcs, Group::Motion,
                                                  Group::Spindle};
        for (const Group grp : kOrder) {
            const std::size_t g = idx(grp);
            if (b.modal[g] && st_.g[g] != b.modal[g])
                words.push_back((grp == Group::Spindle ? "M" : "G") + std::to_string(*b.modal[g]));
        }
    }

    // Applies the modal words and F, S of `b` to the state, writing the words that change it.
    void apply_state(const Block& b, std::vector<std::string>& words,
                     std::vector<std::string>& tail) {
        modal_words(b, words);
        const bool feed_mode_changes =
            b.modal[idx(Group::FeedMode)] && st_.g[idx(Group::FeedMode)] != b.modal[idx(Group::FeedMode)];
        const bool units_change =
            b.modal[idx(Group::Units)] && st_.g[idx(Group::Units)] != b.modal[idx(Group::Units)];
        const bool wcs_changes =
            b.modal[idx(Group::Wcs)] && st_.g[idx(Group::Wcs)] != b.modal[idx(Group::Wcs)];
        for (std::size_t g = 0; g < kGroups; ++g)
            if (b.modal[g]) st_.g[g] = b.modal[g];
        if (wcs_changes) {
            // New offsets: positions are known again only from new absolute targets.
            repair_all();
            forget_positions();
        }
        (void)units_change;  // positions are held in mm; a change of units keeps them
        if (feed_mode_changes) st_.feed.reset();
        if (b.f) {
            const GrblFloat mm = to_mm(b.f->value, inches());
            const bool g94 = st_.g[idx(Group::FeedMode)] == 94;
            if (!(g94 && st_.feed && same(*st_.feed, mm)))
                tail.push_back("F" + exact_num(b.f->text, b.f->value).text);
            if (g94) st_.feed = mm;
            else st_.feed.reset();
        }
        if (b.s) {
            if (!(st_.speed && same(*st_.speed, b.s->value)))
                tail.push_back("S" + exact_num(b.s->text, b.s->value).text);
            st_.speed = b.s->value;
        }
    }

    // True when `b` changes nothing but the position: F and S as in force, modal words
    // repeating the state.
    bool only_moves(const Block& b) const {
        if (!b.kept.empty()) return false;
        for (std::size_t g = 0; g < kGroups; ++g)
            if (b.modal[g] && st_.g[g] != b.modal[g]) return false;
        if (b.f && !(st_.g[idx(Group::FeedMode)] == 94 && st_.feed &&
                     same(*st_.feed, to_mm(b.f->value, inches()))))
            return false;
        if (b.s && !(st_.speed && same(*st_.speed, b.s->value))) return false;
        return true;
    }

    void modeled(std::size_t index, const Block& b) {
        const auto motion = b.modal[idx(Group::Motion)] ? b.modal[idx(Group::Motion)]
                                                        : st_.g[idx(Group::Motion)];
        const auto distance = b.modal[idx(Group::Distance)] ? b.modal[idx(Group::Distance)]
                                                            : st_.g[idx(Group::Distance)];
        std::vector<std::string> words, tail;
        if (!b.has_axis()) {
            flush();
            apply_state(b, words, tail);
            words.insert(words.end(), tail.begin(), tail.end());
            set_line(index, words);
            return;
        }
        if (!motion) {
            // Axis words under a motion mode not known here (the controller's state before
            // the program): written exactly, and the positions are forgotten after.
            flush();
            repair_all();
            apply_state(b, words, tail);
            axis_words_exact(b, words);
            words.insert(words.end(), tail.begin(), tail.end());
            set_line(index, words);
            forget_positions();
            return;
        }
        // A continuation of the pending run of collinear feed moves?
        if (run_ && distance == 90 && *motion == 1 && only_moves(b) && extends_run(b)) {
            ++stats_.merged;
            ++stats_.emptied;
            line_at(run_->line).clear();
            run_->line = index;
            take_targets(b);
            return;
        }
        flush();
        apply_state(b, words, tail);
        if (st_.g[idx(Group::Distance)] == 91) {
            incremental(index, b, words);
            words.insert(words.end(), tail.begin(), tail.end());
            set_line(index, words);
            return;
        }
        if (st_.g[idx(Group::Distance)] != 90) {
            repair_all();
            axis_words_exact(b, words);
            words.insert(words.end(), tail.begin(), tail.end());
            set_line(index, words);
            forget_positions();
            return;
        }
        // An absolute move: it becomes a run of one, written when the next line is not part of
        // it (at once without merging).
        Run r;
        r.line = index;
        r.words = std::move(words);
        r.tail = std::move(tail);
        r.start_orig = orig_;
        r.feed_move = *motion == 1;
        run_ = std::move(r);
        take_targets(b);
        if (!opt_.merge || !run_->feed_move) flush();
    }

    // Records the targets of an absolute move's axis words as the run's end.
    void take_targets(const Block& b) {
        for (std::size_t a = 0; a < 3; ++a) {
            if (!b.axis[a]) continue;
            const GrblFloat t = target(b.axis[a]->value, a);
            run_->last_word[a] = b.axis[a];
            run_->has_word[a] = true;
            orig_[a] = t;
        }
    }

    // Whether absolute move `b` continues the run in the same direction along the same line,
    // judged on the original targets (both reader models).
    bool extends_run(const Block& b) const {
        if (!run_->feed_move) return false;
        std::array<GrblFloat, 3> start{}, end{}, next{};
        for (std::size_t a = 0; a < 3; ++a) {
            const bool used = run_->has_word[a] || b.axis[a];
            if (!used) continue;
            if (!run_->start_orig[a] || !orig_[a]) return false;
            start[a] = *run_->start_orig[a];
            end[a] = *orig_[a];
            next[a] = b.axis[a] ? target(b.axis[a]->value, a) : end[a];
        }
        for (int model = 0; model < 2; ++model) {
            auto get = [&](const GrblFloat& f) { return static_cast<double>(model ? f.host : f.avr); };
            double d1[3], d2[3];
            double dot = 0, n1 = 0, n2 = 0;
            for (std::size_t a = 0; a < 3; ++a) {
                d1[a] = get(end[a]) - get(start[a]);
                d2[a] = get(next[a]) - get(end[a]);
                dot += d1[a] * d2[a];
                n1 += d1[a] * d1[a];
                n2 += d2[a] * d2[a];
            }
            if (n1 == 0 || n2 == 0 || dot <= 0) return false;
            for (std::size_t a = 0; a < 3; ++a)
                for (std::size_t c = a + 1; c < 3; ++c)
                    if (d1[a] * d2[c] != d1[c] * d2[a]) return false;
        }
        return true;
    }

    // Writes the pending run: its first line's state words, then the axis words that take the
    // machine from the run's start to its end.
    void flush() {
        if (!run_) return;
        Run r = std::move(*run_);
        run_.reset();
        std::vector<std::string> words = std::move(r.words);
        std::array<std::optional<std::size_t>, 3> at{};
        std::array<std::string, 3> exact{};
        std::optional<std::size_t> first_axis;
        std::array<GrblFloat, 3> chosen{};
        bool any = false;
        for (std::size_t a = 0; a < 3; ++a) {
            if (!r.has_word[a]) continue;
            if (!first_axis) first_axis = a;
            // The axis stays where it is: the word says nothing the controller does not know.
            if (r.start_orig[a] && same(*r.start_orig[a], *orig_[a])) continue;
            any = true;
        }
        for (std::size_t a = 0; a < 3; ++a) {
            if (!r.has_word[a]) continue;
            const bool stays = r.start_orig[a] && same(*r.start_orig[a], *orig_[a]);
            // A move keeps at least one axis word: without any, the line would be no motion at
            // all, which the controller treats differently (in laser mode, say).
            if (stays && (any || a != *first_axis)) continue;
            const Num& w = *r.last_word[a];
            const Num ex = exact_num(w.text, w.value);
            Num best = ex;
            if (rounding()) best = rounded(w, a, ex);
            at[a] = words.size();
            exact[a] = std::string(1, static_cast<char>('X' + a)) + ex.text;
            words.push_back(std::string(1, static_cast<char>('X' + a)) + best.text);
            chosen[a] = target(best.value, a);
        }
        words.insert(words.end(), r.tail.begin(), r.tail.end());
        set_line(r.line, words);
        for (std::size_t a = 0; a < 3; ++a) {
            if (!at[a]) continue;  // not written: the controller keeps the position it has
            if (!same(chosen[a], *orig_[a])) {
                writer_[a] = Writer{r.line, words, *at[a], exact[a]};
            } else {
                writer_[a].reset();
            }
        }
        // Rounded words of this line written in other axes' records see the same words.
        for (std::size_t a = 0; a < 3; ++a)
            if (writer_[a] && writer_[a]->line == r.line) writer_[a]->words = words;
    }

    // The shortest text for axis `a` whose step count equals the exact word's, as each model
    // computes it.
    Num rounded(const Num& w, std::size_t a, const Num& ex) {
        const float spm = (*opt_.steps_per_mm)[a];
        const GrblFloat t = target(w.value, a);
        const long want_avr = step_of(t.avr, spm);
        const long want_host = step_of(t.host, spm);
        const double d = std::strtod(std::string(w.text).c_str(), nullptr);
        char buf[64];
        for (int k = 0; k <= 6; ++k) {
            std::snprintf(buf, sizeof buf, "%.*f", k, d);
            std::string text = shortest_text(buf);
            if (text.size() >= ex.text.size()) break;
            const auto v = grbl_read_float(text);
            if (!v) continue;
            const GrblFloat c = target(*v, a);
            if (step_of(c.avr, spm) == want_avr && step_of(c.host, spm) == want_host) {
                ++stats_.rounded;
                return Num{text, *v};
            }
        }
        return ex;
    }

    void incremental(std::size_t index, const Block& b, std::vector<std::string>& words) {
        bool any = false;
        std::optional<std::size_t> first;
        for (std::size_t a = 0; a < 3; ++a) {
            if (!b.axis[a]) continue;
            if (!first) first = a;
            const GrblFloat mm = to_mm(b.axis[a]->value, inches());
            if (mm.avr != 0.0f || mm.host != 0.0f) any = true;
        }
        for (std::size_t a = 0; a < 3; ++a) {
            if (!b.axis[a]) continue;
            const GrblFloat mm = to_mm(b.axis[a]->value, inches());
            const bool zero = mm.avr == 0.0f && mm.host == 0.0f;
            if (zero && (any || a != *first)) continue;  // position + 0 is the position
            // The controller adds the word to its float position: that must be the original's.
            repair(a);
            words.push_back(std::string(1, static_cast<char>('X' + a)) +
                            exact_num(b.axis[a]->text, b.axis[a]->value).text);
            if (exact_targets() && orig_[a]) {
                orig_[a] = plus(*orig_[a], mm);
            } else {
                orig_[a].reset();
            }
            writer_[a].reset();
        }
    }

    void axis_words_exact(const Block& b, std::vector<std::string>& words) {
        for (std::size_t a = 0; a < 3; ++a)
            if (b.axis[a])
                words.push_back(std::string(1, static_cast<char>('X' + a)) +
                                exact_num(b.axis[a]->text, b.axis[a]->value).text);
    }

    void set_line(std::size_t index, const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& w : words) text += w;
        if (text.empty()) ++stats_.emptied;
        line_at(index) = std::move(text);
    }

    struct Run {
        std::size_t line = 0;
        std::vector<std::string> words;  // the first line's modal words
        std::vector<std::string> tail;   // and its F and S words
        std::array<std::optional<GrblFloat>, 3> start_orig;
        std::array<std::optional<Num>, 3> last_word;
        std::array<bool, 3> has_word{};
        bool feed_move = false;
    };

    const CompactOptions opt_;
    const std::size_t window_;
    CompactStats stats_;
    std::deque<std::string> out_;
    std::size_t base_ = 0;   // the index of out_.front()
    std::size_t final_ = 0;  // lines before this one are final
    std::vector<std::string> pieces_;
    std::string scratch_;
    Modal st_;
    std::array<std::optional<GrblFloat>, 3> orig_;
    std::array<std::optional<Writer>, 3> writer_;
    std::optional<Run> run_;
    bool offsets_stale_ = false;
};

CompactStream::CompactStream(const CompactOptions& options, std::size_t window)
    : impl_(std::make_unique<Impl>(options, window)) {}
CompactStream::CompactStream(const CompactOptions& options) : CompactStream(options, kWindow) {}
CompactStream::~CompactStream() = default;
CompactStream::CompactStream(CompactStream&&) noexcept = default;
CompactStream& CompactStream::operator=(CompactStream&&) noexcept = default;

void CompactStream::push(std::string_view line) { impl_->push(line); }
bool CompactStream::pop(std::string& out) { return impl_->pop(out); }
void CompactStream::finish() { impl_->finish(); }
const CompactStats& CompactStream::stats() const { return impl_->stats(); }
std::size_t CompactStream::held() const { return impl_->held(); }

std::string compact_program(std::string_view text, const CompactOptions& options,
                            CompactStats* stats) {
    CompactStream stream(options);
    std::string out, line;
    out.reserve(text.size());
    auto drain = [&] {
        while (stream.pop(line)) {
            out += line;
            out.push_back('\n');
        }
    };
    JobLineCursor cursor(text);
    for (std::string_view raw; cursor.next(raw);) {
        stream.push(raw);
        drain();
    }
    stream.finish();
    drain();
    if (stats) *stats = stream.stats();
    return out;
}

}  // namespace quillrace::grbl
