// Framing of the controller's byte stream and the character-counting account.
//
// Framing works on one growing buffer: every complete line is framed where it lies, and the
// consumed lines are removed with one move of the rest, so nothing is rebuilt or allocated per
// byte. Items come out in the order their line ends arrived, which is the order GRBL sent them.
#include "grbl/flow.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quillrace::grbl {

namespace {

// A partial line longer than this is garbage from a broken link: it is dropped (keeping a short
// tail in case an acknowledgement's first letters are in it) so the buffer cannot grow without
// bound and every chunk does not rescan it.
constexpr std::size_t kMaxPartialLine = 64 * 1024;
constexpr std::size_t kKeptTail = 16;

constexpr std::string_view kHardwareFault =
    "HARDWARE FAULT DETECTED: A corrupted 'ok' acknowledgement with NULL bytes was received. "
    "This indicates a critical problem with the USB cable, electrical noise (EMI), or power "
    "supply. The hardware connection MUST be fixed for reliable operation.";

// ---- UTF-8 ---------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at the start of `s` (> 0), or minus the length of
// its maximal ill-formed prefix (< 0). `s` is not empty.
int utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        unsigned char x = b(static_cast<std::size_t>(i));
        bool ok = i == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
        if (!ok) return -i;
    }
    return need + 1;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        int n = utf8_sequence(s.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// `s` with every ill-formed piece replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        int n = utf8_sequence(s.substr(i));
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the well-formed sequence of `n` bytes at `p`.
char32_t decode(const char* p, int n) {
    auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Trims Unicode whitespace from the end of well-formed UTF-8 text.
std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        int n = static_cast<int>(s.size() - start);
        if (n > 4 || utf8_sequence(s.substr(start)) != n) break;
        if (!is_space(decode(s.data() + start, n))) break;
        s.remove_suffix(static_cast<std::size_t>(n));
    }
    return s;
}

// Trims Unicode whitespace from both ends of well-formed UTF-8 text.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        int n = utf8_sequence(s);
        if (n < 0 || !is_space(decode(s.data(), n))) break;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return trim_end(s);
}

// An item; an acknowledgement belongs to the command of the line it released.
ReceivedLine framed(ReceivedLine::Kind kind, std::string text,
                    std::optional<PendingCommand> acked = std::nullopt) {
    ReceivedLine item;
    item.kind = kind;
    item.text = std::move(text);
    item.acked = std::move(acked);
    if (item.acked) item.owner = item.acked->owner;
    return item;
}

std::string op_index_text(const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Log records are collected while the lock is held and written after it is released: logging
// is I/O, and nothing may wait on I/O inside the flow controller's short sections.
struct FlowController::Deferred {
    std::vector<std::pair<log::Level, std::string>> records;

    template <class... Args>
    void add(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (log::level_active(level))
            records.emplace_back(level, fmt::format(format, std::forward<Args>(args)...));
    }
    void write() {
        for (auto& [level, message] : records) log::write(level, log::kFlowTarget, message);
    }
};

// ---- framing ---------------------------------------------------------------------------------

std::vector<ReceivedLine> FlowController::process_incoming(std::string_view bytes) {
    return process_incoming(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<ReceivedLine> FlowController::process_incoming(std::span<const std::uint8_t> bytes) {
    std::vector<ReceivedLine> out;
    Deferred logs;
    {
        std::lock_guard lock(m_);
        std::string& b = receive_buffer_;
        b.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::size_t start = 0;
        for (std::size_t nl; (nl = b.find('\n', start)) != std::string::npos; start = nl + 1)
            frame_line(std::string_view(b.data() + start, nl - start), out, logs);
        b.erase(0, start);
        if (b.size() > kMaxPartialLine) {
            logs.add(log::Level::Warn, "Dropped {} bytes received without a line end",
                     b.size() - kKeptTail);
            b.erase(0, b.size() - kKeptTail);
        }
    }
    logs.write();
    return out;
}

std::optional<PendingCommand> FlowController::release_oldest(Deferred& logs) {
    std::optional<PendingCommand> acked;
    if (!pending_.empty()) {
        acked = std::move(pending_.front());
        pending_.pop_front();
        logs.add(log::Level::Debug, "Buffer ack: freeing {} bytes for {} (op_index={}, remaining: {})",
                 acked->size, acked->text, op_index_text(acked->op_index), pending_.size());
        in_flight_ = in_flight_ > acked->size ? in_flight_ - acked->size : 0;
    }
    space_freed_ = true;
    if (pending_.empty()) drained_ = true;
    return acked;
}

std::vector<PendingCommand> FlowController::drop_pending() {
    std::vector<PendingCommand> dropped(std::make_move_iterator(pending_.begin()),
                                        std::make_move_iterator(pending_.end()));
    pending_.clear();
    in_flight_ = 0;
    return dropped;
}

// One line, without its line feed. An acknowledgement at the end of the line ("ok", or "o",
// NULs, "k"; carriage returns may follow) is recovered even when other text came before it (an
// answer written into the middle of another line), and so is an "error:" report anywhere in the
// line; the text before either is framed as a line of its own, never joined to the next line.
void FlowController::frame_line(std::string_view raw, std::vector<ReceivedLine>& out,
                                Deferred& logs) {
    const std::size_t lead = raw.find_first_not_of(" \t\r");
    // A stored startup line reporting its outcome (">G21:ok", ">G21X:error:20") after a reset:
    // the controller ran it on its own, so it acknowledges nothing of ours.
    if (lead != std::string_view::npos && raw[lead] == '>') {
        frame_text(raw, out, logs);
        return;
    }
    std::string_view body = raw;
    while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    bool ack = false;
    if (body.ends_with("ok")) {
        body.remove_suffix(2);
        ack = true;
    } else if (body.size() >= 3 && body.back() == 'k' && body[body.size() - 2] == '\0') {
        std::size_t i = body.size() - 2;
        while (i > 0 && body[i - 1] == '\0') --i;
        if (i > 0 && body[i - 1] == 'o') {
            body = body.substr(0, i - 1);
            logs.add(log::Level::Error, "{}", kHardwareFault);
            ack = true;
        }
    }
    if (const std::size_t e = body.find("error:"); e != std::string_view::npos) {
        frame_text(body.substr(0, e), out, logs);
        frame_error(body.substr(e), e > 0, out, logs);
    } else {
        frame_text(body, out, logs);
    }
    if (ack) frame_ack(out, logs);
}

// A piece of a line that is neither an appended acknowledgement nor an extracted error.
void FlowController::frame_text(std::string_view piece, std::vector<ReceivedLine>& out,
                                Deferred& logs) {
    if (piece.empty()) return;
    if (!valid_utf8(piece)) {
        logs.add(log::Level::Warn, "Dropped invalid UTF-8 bytes");
        return;
    }
    std::string_view text = trim(piece);
    if (text.empty()) return;
    if (text == "ok") {
        frame_ack(out, logs);
        return;
    }
    if (text.starts_with("Grbl ") || text.starts_with("GrblHAL ")) {
        // The controller has reset: whatever it still held is gone and will not be answered.
        const std::size_t bytes = in_flight_;
        std::vector<PendingCommand> discarded = drop_pending();
        if (!discarded.empty())
            logs.add(log::Level::Warn,
                     "Controller reset: {} unacknowledged lines ({} bytes) were discarded",
                     discarded.size(), bytes);
        space_freed_ = true;
        drained_ = true;
        ReceivedLine item = framed(ReceivedLine::Kind::Reset, std::string(text));
        item.nothing_pending = true;
        item.discarded = std::move(discarded);
        out.push_back(std::move(item));
        return;
    }
    ReceivedLine item = framed(ReceivedLine::Kind::Line, std::string(text));
    if (pending_.empty()) item.nothing_pending = true;
    else item.owner = pending_.front().owner;
    out.push_back(std::move(item));
}

void FlowController::frame_ack(std::vector<ReceivedLine>& out, Deferred& logs) {
    out.push_back(framed(ReceivedLine::Kind::Ok, "ok", release_oldest(logs)));
}

// "error:" through the end of the line. Not valid UTF-8: dropped, nothing is released.
void FlowController::frame_error(std::string_view piece, bool inside_line,
                                 std::vector<ReceivedLine>& out, Deferred& logs) {
    if (!valid_utf8(piece)) return;
    std::string text(trim(piece));
    if (inside_line)
        logs.add(log::Level::Debug, "Extracted '{}' from raw buffer (interleaved recovery)", text);
    out.push_back(framed(ReceivedLine::Kind::Error, std::move(text), release_oldest(logs)));
}

std::string FlowController::buffered_input() const {
    std::lock_guard lock(m_);
    return receive_buffer_;
}

// ---- accounting --------------------------------------------------------------------------------

void FlowController::signal_waiters() {
    bool space, drained;
    {
        std::lock_guard lock(m_);
        space = std::exchange(space_freed_, false);
        drained = std::exchange(drained_, false);
    }
    if (space) space_signal_.fire();
    if (drained) drained_signal_.fire();
}

bool FlowController::would_overflow_locked(std::size_t n) const {
    return in_flight_ + n > rx_buffer_size_.value_or(kDefaultRxBufferSize);
}

bool FlowController::would_overflow(std::size_t n) const {
    std::lock_guard lock(m_);
    return would_overflow_locked(n);
}

std::size_t FlowController::in_flight_bytes() const {
    std::lock_guard lock(m_);
    return in_flight_;
}

std::size_t FlowController::rx_buffer_size() const {
    std::lock_guard lock(m_);
    return rx_buffer_size_.value_or(kDefaultRxBufferSize);
}

void FlowController::set_rx_buffer_size(std::size_t n) {
    if (n == 0) return;
    QR_LOG(log::Level::Info, log::kFlowTarget, "GRBL RX buffer size set to {} bytes", n);
    std::lock_guard lock(m_);
    rx_buffer_size_ = n;
}

void FlowController::register_sent(std::string_view text, std::size_t size,
                                   std::optional<std::uint64_t> op_index, CommandPtr owner,
                                   std::optional<JobLineRef> job_line) {
    std::string clean = lossy_utf8(text);
    clean.resize(trim_end(clean).size());
    std::lock_guard lock(m_);
    pending_.push_back({op_index, std::move(clean), size, std::move(owner), job_line});
    in_flight_ += size;
}

std::vector<PendingCommand> FlowController::pending_snapshot() const {
    std::lock_guard lock(m_);
    return {pending_.begin(), pending_.end()};
}

std::size_t FlowController::pending_count() const {
    std::lock_guard lock(m_);
    return pending_.size();
}

void FlowController::signal_space() {
    space_signal_.fire();
}

std::vector<PendingCommand> FlowController::reset_accounting() {
    std::vector<PendingCommand> dropped;
    {
        std::lock_guard lock(m_);
        dropped = drop_pending();
    }
    drained_signal_.fire();
    space_signal_.fire();
    return dropped;
}

std::vector<PendingCommand> FlowController::clear() {
    std::vector<PendingCommand> dropped;
    {
        std::lock_guard lock(m_);
        dropped = drop_pending();
        receive_buffer_.clear();
    }
    drained_signal_.fire();
    space_signal_.fire();
    return dropped;
}

// ---- waiting ------------------------------------------------------------------------------------

asio::awaitable<SpaceResult> FlowController::wait_for_space(std::size_t n, async::Duration timeout) {
    const async::TimePoint deadline = async::deadline_after(timeout);
    for (;;) {
        if (!would_overflow(n)) co_return SpaceResult::SpaceAvailable;
        if (async::Clock::now() >= deadline) co_return SpaceResult::TimedOut;
        auto listener = space_signal_.listen();
        if (!would_overflow(n)) co_return SpaceResult::SpaceAvailable;
        if (!co_await listener.wait_until(deadline))
            co_return would_overflow(n) ? SpaceResult::TimedOut : SpaceResult::SpaceAvailable;
    }
}

asio::awaitable<DrainResult> FlowController::wait_for_drain(std::optional<async::Duration> timeout) {
    std::optional<async::TimePoint> deadline;
    if (timeout) deadline = async::deadline_after(*timeout);
    for (;;) {
        if (pending_count() == 0) co_return DrainResult::Drained;
        auto listener = drained_signal_.listen();
        if (pending_count() == 0) co_return DrainResult::Drained;
        if (!deadline) {
            co_await listener.wait();
            continue;
        }
        if (async::Clock::now() >= *deadline) co_return DrainResult::TimedOut;
        if (!co_await listener.wait_until(*deadline))
            co_return pending_count() == 0 ? DrainResult::Drained : DrainResult::TimedOut;
    }
}

}  // namespace quillrace::grbl
