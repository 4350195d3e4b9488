// The compact wire form: what each line becomes, what is left alone, the controller's number
// reader, rounding to the machine's steps and merging collinear moves.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/compact.hpp"
#include "grbl/session/job.hpp"

using namespace quillrace::grbl;
using Lines = std::vector<std::string>;

namespace quillrace::grbl {
void PrintTo(const CompactStats& s, std::ostream* os) {
    *os << "{lines " << s.lines << ", untouched " << s.untouched << ", emptied " << s.emptied
        << ", merged " << s.merged << ", rounded " << s.rounded << ", bytes_in " << s.bytes_in
        << ", bytes_out " << s.bytes_out << "}";
}
}  // namespace quillrace::grbl

namespace {

std::string join(const Lines& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

Lines compact(const Lines& program, const CompactOptions& options = {},
              CompactStats* stats = nullptr) {
    return split_job_lines(compact_program(join(program), options, stats));
}

CompactOptions rounding(float steps = 80.0f) {
    CompactOptions o;
    o.steps_per_mm = {steps, steps, 400.0f};
    o.offsets = CompactOffsets{};
    return o;
}

}  // namespace

TEST(GrblReadFloat, MatchesTheFirmwaresReader) {
    EXPECT_EQ(grbl_read_float("0.500")->avr, 0.5f);
    EXPECT_EQ(grbl_read_float("-.5")->avr, -0.5f);
    EXPECT_EQ(grbl_read_float("+7")->avr, 7.0f);
    EXPECT_EQ(grbl_read_float("10.")->avr, 10.0f);
    // Digits past the eighth are dropped, leading zeros counted: the fraction loses its tail,
    // the integer part keeps its magnitude.
    EXPECT_EQ(grbl_read_float("0.0000000123")->avr, 0.0f);
    EXPECT_EQ(grbl_read_float("123456789")->avr, 123456780.0f);
    for (const char* bad : {"", "-", ".", "1.2.3", "1e3", "--1"})
        EXPECT_FALSE(grbl_read_float(bad)) << bad;
    // The AVR scales in float, a host build in double: the two can differ in the last bit.
    bool differ = false;
    for (int i = 1; i < 20000 && !differ; ++i) {
        const auto v = grbl_read_float("1." + std::to_string(i));
        differ = v->avr != v->host;
    }
    EXPECT_TRUE(differ);
}

TEST(Compact, RewritesEachLineAgainstTheStateSoFar) {
    struct Case {
        const char* what;
        Lines program;
        Lines want;
    };
    const Case cases[] = {
        {"raster line as image tools write it",
         {"G21 G90 G94", "M4 S0", "G1 X46.524333 Y27.897667 S148.500000 F6000",
          "G1 X46.624333 Y27.897667 S148.500000 F6000", "G1 X46.724333 Y27.897667 S12.000000"},
         {"G21G90G94", "M4S0", "G1X46.524333Y27.897667F6000S148.5", "X46.624333",
          "X46.724333S12"}},
        {"numbers without zeros the reader ignores",
         {"G90 G21 G0 X0.500 Y-0.50 Z010.0", "G0 X+2. Y-0.0"},
         {"G21G90G0X.5Y-.5Z10", "X2Y-0"}},
        {"lower case and spaces", {"g90 g0 x 1 y 2"}, {"G90G0X1Y2"}},
        {"a move to where the machine is keeps one axis word",
         {"G90 G1 X1 Y2 F100", "G1 X1 Y2", "Y2 X1"}, {"G90G1X1Y2F100", "X1", "X1"}},
        {"F is repeated only without G94 known",
         {"G90 G1 X1 F100", "X2 F100", "G94", "X3 F100", "X4 F100", "G20 X5 F100"},
         {"G90G1X1F100", "X2F100", "G94", "X3F100", "X4", "G20X5F100"}},
        {"a line that says nothing new is empty",
         {"G90 G1 X1 F100 S5 M3", "G1 G90 S5 M3", "", "; note", "X2"},
         {"G90G1M3X1F100S5", "", "", "; note", "X2"}},
        {"incremental moves drop zero steps but keep a move a move",
         {"G91 G1 X1 Y0 F100", "X0 Y0"}, {"G91G1X1F100", "X0"}},
        {"lines left alone, and the state forgotten after them",
         {"G90 G1 X1 F100", "G2 X2 Y0 I.5 J0", "G1 X3", "G92 X0", "X4", "$H", "X5",
          "G38.2 Z-5 F10", "(only a comment)", "G1 X5"},
         {"G90G1X1F100", "G2 X2 Y0 I.5 J0", "G1X3", "G92 X0", "X4", "$H", "X5",
          "G38.2 Z-5 F10", "(only a comment)", "G1X5"}},
        {"lines the controller refuses stay as they are",
         {"G0 G1 X1", "G1 X1 X2", "G1 F-5 X1", "M3 M5",
          "G1 X1234567890123456789012345678901234567890 Y1234567890123456789012345678901234567890"},
         {"G0 G1 X1", "G1 X1 X2", "G1 F-5 X1", "M3 M5",
          "G1 X1234567890123456789012345678901234567890 Y1234567890123456789012345678901234567890"}},
        {"axis words under an unknown motion mode or distance mode stay",
         {"X1 Y1", "G1 X1 Y1", "G1 X1 Y1"}, {"X1Y1", "G1X1Y1", "X1Y1"}},
    };
    for (const Case& c : cases) {
        const Lines got = compact(c.program);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(Compact, RoundsOnlyWithTheResolutionAndTheOffsetsAndKeepsTheStepCount) {
    const Lines program = {"G90 G21 G1 F1000", "X46.524333 Y27.897667", "X46.624333"};
    EXPECT_EQ(compact(program), (Lines{"G21G90G1F1000", "X46.524333Y27.897667", "X46.624333"}));
    CompactStats stats;
    EXPECT_EQ(compact(program, rounding(), &stats),
              (Lines{"G21G90G1F1000", "X46.52Y27.9", "X46.62"}));
    EXPECT_EQ(stats.rounded, 3u);
    // Offsets the program sets itself are not known: nothing is rounded after them (and the
    // word before a line left alone is exact again).
    EXPECT_EQ(compact({"G90 G21 G1 F1000", "X46.524333", "G10 L2 P1 X.00625", "G54 X46.524333",
                       "G92 X0", "G54 X46.524333"},
                      rounding()),
              (Lines{"G21G90G1F1000", "X46.524333", "G10 L2 P1 X.00625", "G54X46.524333", "G92 X0",
                     "G54X46.524333"}));

    // A random raster under random offsets and units: every target keeps its step count.
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> coord(-300.0, 300.0);
    for (int round = 0; round < 20; ++round) {
        CompactOptions o = rounding(round % 2 ? 80.0f : 157.48f);
        o.offsets->work[0] = {static_cast<float>(coord(rng) / 7), static_cast<float>(coord(rng) / 3), 0};
        o.offsets->g92 = {0.0123f, -1.5f, 0.0f};
        const bool inches = round % 3 == 0;
        Lines lines = {inches ? "G90 G20 G1 F100" : "G90 G21 G1 F100"};
        for (int i = 0; i < 200; ++i) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "X%.6f Y%.5f", coord(rng) / (inches ? 25.4 : 1),
                          coord(rng) / (inches ? 25.4 : 1));
            lines.emplace_back(buf);
        }
        const Lines out = compact(lines, o);
        ASSERT_EQ(out.size(), lines.size());
        auto steps_of = [&](const std::string& line, char axis) {
            // Every test line names both axes; the output may drop neither (they all move).
            const std::size_t at = line.find(axis);
            std::size_t end = at + 1;
            while (end < line.size() && (std::isdigit(line[end]) || line[end] == '.' || line[end] == '-')) ++end;
            const GrblFloat v = *grbl_read_float(line.substr(at + 1, end - at - 1));
            const std::size_t a = static_cast<std::size_t>(axis - 'X');
            const float off = o.offsets->work[0][a] + o.offsets->g92[a];
            const float avr = (inches ? v.avr * 25.4f : v.avr) + off;
            const float host = (inches ? static_cast<float>(v.host * 25.4) : v.host) + off;
            return std::pair(std::lround(avr * (*o.steps_per_mm)[a]),
                             std::lround(host * (*o.steps_per_mm)[a]));
        };
        std::size_t shorter = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            for (char axis : {'X', 'Y'}) {
                if (out[i].find(axis) == std::string::npos) continue;
                ASSERT_EQ(steps_of(out[i], axis), steps_of(lines[i], axis)) << lines[i] << " -> " << out[i];
            }
            shorter += out[i].size() + 2 < lines[i].size();
        }
        EXPECT_GT(shorter, 150u);
    }
}

TEST(Compact, PutsAnExactWordBackBeforeAnythingReadsTheFloatPosition) {
    // The controller adds an incremental move (or an arc, a G92...) to its float position: a
    // rounded word before it would shift the result, so the last word of that axis is exact.
    // Y3 may stay rounded: the next Y word replaces it before anything reads it.
    const Lines program = {"G90 G21 G1 F100", "X1.00001 Y2.00001", "Y3.00001", "G91 X1",
                           "G90 X5.00001 Y4.00001", "G2 X6 Y5 I1 J0"};
    EXPECT_EQ(compact(program, rounding()),
              (Lines{"G21G90G1F100", "X1.00001Y2", "Y3", "G91X1", "G90X5.00001Y4.00001",
                     "G2 X6 Y5 I1 J0"}));
}

TEST(Compact, MergesCollinearFeedMovesOfTheSamePowerAndFeed) {
    CompactOptions merge;
    merge.merge = true;
    struct Case {
        const char* what;
        Lines program;
        Lines want;
    };
    const Case cases[] = {
        {"a raster row of one grey, then another",
         {"G90 G21 G94 G1 F1000 X0 Y0 S0", "X1 S10", "X2", "X3 S10", "X4 S20", "X5 S20", "Y1"},
         {"G21G90G94G1X0Y0F1000S0", "", "", "X3S10", "", "X5S20", "Y1"}},
        {"diagonal, then a turn, then a reversal",
         {"G90 G94 G1 F500 X0 Y0", "X1 Y1", "X2 Y2", "X3 Y2", "X2 Y2"},
         {"G90G94G1X0Y0F500", "", "X2Y2", "X3", "X2"}},
        {"rapids, feed changes and untouched lines end a run",
         {"G90 G94 G1 F500 X0 Y0", "G0 X1", "X2", "G1 X3", "X4 F600", "X5", "G4 P1", "X6"},
         {"G90G94G1X0Y0F500", "G0X1", "X2", "G1X3", "", "X5F600", "G4 P1", "X6"}},
    };
    for (const Case& c : cases) {
        CompactStats stats;
        EXPECT_EQ(compact(c.program, merge, &stats), c.want) << c.what;
    }
    // Without merging each move stays its own line.
    EXPECT_EQ(compact({"G90 G94 G1 F500 X0", "X1", "X2"}), (Lines{"G90G94G1X0F500", "X1", "X2"}));
}

TEST(Compact, KeepsTheLineCountAndCountsTheBytes) {
    CompactStats stats;
    const std::string out =
        compact_program("G90 G1 X1.000 F100 (a)\r\n\n; c\nG1 X2.000\nG1 X2.000", {}, &stats);
    EXPECT_EQ(out, "G90G1X1F100\n\n; c\nX2\nX2\n");
    EXPECT_EQ(stats.lines, 5u);
    EXPECT_EQ(stats.bytes_in, std::string("G90 G1 X1.000 F100\nG1 X2.000\nG1 X2.000\n").size());
    EXPECT_EQ(stats.bytes_out, std::string("G90G1X1F100\nX2\nX2\n").size());
}

namespace {

struct Streamed {
    std::string text;
    CompactStats stats;
    std::size_t most_held = 0;  // the most output lines held once the final ones are taken
};

// The program through a CompactStream, each final line taken as soon as it is given.
Streamed stream(std::string_view text, const CompactOptions& options, std::size_t window) {
    CompactStream s(options, window);
    Streamed r;
    std::string line;
    auto drain = [&] {
        while (s.pop(line)) r.text += line + "\n";
    };
    JobLineCursor cursor(text);
    for (std::string_view l; cursor.next(l);) {
        s.push(l);
        drain();
        r.most_held = std::max(r.most_held, s.held());
    }
    s.finish();
    drain();
    r.stats = s.stats();
    return r;
}

// Where two long outputs first differ ("" when they are the same): the report of a failure,
// instead of a diff of two whole programs.
std::string first_difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    const Lines la = split_job_lines(a), lb = split_job_lines(b);
    std::size_t i = 0;
    while (i < la.size() && i < lb.size() && la[i] == lb[i]) ++i;
    auto at = [&](const Lines& l) { return i < l.size() ? "\"" + l[i] + "\"" : "(none)"; };
    return "line " + std::to_string(i + 1) + ": " + at(la) + " vs " + at(lb);
}

// A window no program reaches: every line held to the end, as the transform on a whole text.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

CompactOptions merging(CompactOptions o = {}) {
    o.merge = true;
    return o;
}

}  // namespace

TEST(CompactStream, BelowItsWindowGivesWhatTheWholeProgramGives) {
    // The bundled sample, found from this file's path (relative to the build directory, where
    // the test binary is, when the compiler was given a relative one).
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    if (here.is_relative()) here = std::filesystem::canonical("/proc/self/exe").parent_path() / here;
    const std::filesystem::path sample_path =
        here / "../../python/quillrace_tools/data/sample_engraving.gcode";
    std::ifstream file(sample_path, std::ios::binary);
    ASSERT_TRUE(file) << sample_path;
    const std::string sample((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A raster with grey runs, then incremental passages in inches: rounding, repairs, merges.
    std::string mixed = "G21 G90 G94\nM4 S0\nG1 F6000\n";
    for (int row = 0; row < 40; ++row)
        for (int i = 0; i < 60; ++i) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "G1 X%.6f Y%.6f S%.6f\n", 10 + 0.1 * (row % 2 ? 60 - i : i),
                          10 + 0.1 * row, 100.0 * ((i / 7 + row) % 5));
            mixed += buf;
        }
    for (int k = 0; k < 20; ++k)
        mixed += "G20 G91\nG1 X0.03937 Y0\nX0.03937\nG90 G21\nG1 X" + std::to_string(k) + ".00001\n";

    for (const std::string& text : {sample, mixed})
        for (const CompactOptions& o : {CompactOptions{}, rounding(), merging(rounding())}) {
            CompactStats whole_stats;
            const std::string whole = compact_program(text, o, &whole_stats);
            const Streamed whole_held = stream(text, o, kWhole);
            EXPECT_EQ(first_difference(whole, whole_held.text), "");
            EXPECT_EQ(whole_stats, whole_held.stats);
            const Streamed windowed = stream(text, o, CompactStream::kWindow);
            EXPECT_EQ(first_difference(whole, windowed.text), "");
            EXPECT_LT(windowed.most_held, CompactStream::kWindow);
        }
}

TEST(CompactStream, HoldsNoMoreThanItsWindowOnProgramsThatWouldHoldEverything) {
    constexpr int kLines = 100000;
    // A rounded X, then Y-only moves that never write X again, then an incremental X move that
    // reads X's float position: the exact word must be back by then, wherever the window put it.
    std::string held_x = "G90 G21 G94 G1 F6000 S0\nX10.00624 Y0\n";
    char buf[64];
    for (int i = 1; i <= kLines; ++i) {
        std::snprintf(buf, sizeof buf, "Y%.6f\n", 0.1 * i);
        held_x += buf;
    }
    held_x += "G91 X0.0001\n";
    // One collinear run over the whole program.
    std::string run = "G90 G21 G94 G1 F6000 S10 X0 Y0\n";
    for (int i = 1; i <= kLines; ++i) {
        std::snprintf(buf, sizeof buf, "X%.6f Y%.6f\n", 0.1 * i, 0.05 * i);
        run += buf;
    }
    struct Case {
        const char* what;
        const std::string& program;
        CompactOptions options;
        bool holds_all;  // without a window the whole program would be held
    };
    // A run holds only its last line (the lines merged into it are final and empty).
    const Case cases[] = {{"rounded X held", held_x, rounding(), true},
                          {"rounded X held, Y merged", held_x, merging(rounding()), true},
                          {"one merged run", run, merging(rounding()), false}};
    for (const Case& c : cases) {
        const Streamed windowed = stream(c.program, c.options, CompactStream::kWindow);
        EXPECT_LE(windowed.most_held, CompactStream::kWindow) << c.what;
        // Here the whole-program form repairs or writes the same lines, only later.
        const Streamed whole = stream(c.program, c.options, kWhole);
        EXPECT_EQ(whole.most_held > CompactStream::kWindow, c.holds_all) << c.what;
        EXPECT_EQ(first_difference(windowed.text, whole.text), "") << c.what;
        EXPECT_EQ(windowed.stats, whole.stats) << c.what;
    }
}

TEST(CompactStream, MakesALineFinalTheSafeWayAtItsWindow) {
    struct Case {
        const char* what;
        Lines program;
        CompactOptions options;
        Lines whole, windowed;  // the whole program held, and a window of 4 lines
    };
    const Case cases[] = {
        {"a rounded word goes back to its exact form",
         {"G90 G21 G1 F100", "X1.00001 Y0", "Y1", "Y2", "Y3", "Y4"}, rounding(),
         {"G21G90G1F100", "X1Y0", "Y1", "Y2", "Y3", "Y4"},
         {"G21G90G1F100", "X1.00001Y0", "Y1", "Y2", "Y3", "Y4"}},
        {"both rounded words of a line, one repaired before",
         {"G90 G21 G1 F100", "X1.00001 Y1.00001", "G91 Y1", "G90 Z1", "Z2", "Z3", "Z4"},
         rounding(),
         {"G21G90G1F100", "X1Y1.00001", "G91Y1", "G90Z1", "Z2", "Z3", "Z4"},
         {"G21G90G1F100", "X1.00001Y1.00001", "G91Y1", "G90Z1", "Z2", "Z3", "Z4"}},
        {"a merge run is written as it stands; the next line starts a new run",
         {"G90 G94 G1 F500 X0 Y0", "X1", "X2", ";a", ";b", ";c", ";d", "X3", "X4"}, merging(),
         {"G90G94G1X0Y0F500", "", "", ";a", ";b", ";c", ";d", "", "X4"},
         {"G90G94G1X0Y0F500", "", "X2", ";a", ";b", ";c", ";d", "", "X4"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_job_lines(stream(join(c.program), c.options, kWhole).text), c.whole) << c.what;
        const Streamed windowed = stream(join(c.program), c.options, 4);
        EXPECT_EQ(split_job_lines(windowed.text), c.windowed) << c.what;
        EXPECT_LE(windowed.most_held, 4u) << c.what;
    }
}
