// Framing of the controller's byte stream and the character-counting account.
//
// Framing works on one growing buffer. Each step is one pass that compacts the buffer in place
// (a read index and a write index): bytes that are kept move down, matched pieces are dropped,
// so no step rebuilds the buffer or allocates per byte. A piece cut out of the middle joins the
// bytes around it, and the passes see the joined bytes exactly as a fresh search from the start
// would (see each step).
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
        receive_buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        frame_acks(out, logs);
        frame_corrupted_acks(out, logs);
        frame_errors(out, logs);
        frame_lines(out, logs);
        if (receive_buffer_.size() > kMaxPartialLine) {
            logs.add(log::Level::Warn, "Dropped {} bytes received without a line end",
                     receive_buffer_.size() - kKeptTail);
            receive_buffer_.erase(0, receive_buffer_.size() - kKeptTail);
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

// Acknowledgements anywhere: "ok", any carriage returns, a line feed. A match always ends at its
// only line feed, so the first match in the buffer is the one completed by the earliest line
// feed; the kept bytes never hold a complete match, so checking the kept bytes' end at each line
// feed finds exactly the matches (joined ones included) that repeated searches would.
void FlowController::frame_acks(std::vector<ReceivedLine>& out, Deferred& logs) {
    std::string& b = receive_buffer_;
    if (b.find("ok") == std::string::npos) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < b.size(); ++r) {
        char c = b[r];
        b[w++] = c;
        if (c != '\n') continue;
        std::size_t j = w - 1;
        while (j > 0 && b[j - 1] == '\r') --j;
        if (j >= 2 && b[j - 2] == 'o' && b[j - 1] == 'k') {
            w = j - 2;
            out.push_back({ReceivedLine::Kind::Ok, "ok", release_oldest(logs)});
        }
    }
    b.resize(w);
}

// Acknowledgements corrupted on the wire: "o", one or more NULs, "k", any carriage returns, a
// line feed. Counted as good ones, and reported: they mean a failing cable or power supply.
void FlowController::frame_corrupted_acks(std::vector<ReceivedLine>& out, Deferred& logs) {
    std::string& b = receive_buffer_;
    if (b.find('\0') == std::string::npos) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < b.size(); ++r) {
        char c = b[r];
        b[w++] = c;
        if (c != '\n') continue;
        std::size_t j = w - 1;
        while (j > 0 && b[j - 1] == '\r') --j;
        if (j < 3 || b[j - 1] != 'k' || b[j - 2] != '\0') continue;
        std::size_t i = j - 2;
        while (i > 0 && b[i - 1] == '\0') --i;
        if (i == 0 || b[i - 1] != 'o') continue;
        w = i - 1;
        logs.add(log::Level::Error, "{}", kHardwareFault);
        out.push_back({ReceivedLine::Kind::Ok, "ok", release_oldest(logs)});
    }
    b.resize(w);
}

// Error reports anywhere: from "error:" through the next line feed, even when they arrived in
// the middle of another line. The scan goes on after the cut, never back before it. An
// "error:" without a line feed after it waits for more bytes.
void FlowController::frame_errors(std::vector<ReceivedLine>& out, Deferred& logs) {
    static constexpr std::string_view kError = "error:";
    std::string& b = receive_buffer_;
    std::size_t e = b.find(kError);
    if (e == std::string::npos) return;
    std::size_t w = 0, r = 0;
    while (e != std::string::npos) {
        std::size_t nl = b.find('\n', e + kError.size());
        if (nl == std::string::npos) break;
        std::string_view piece(b.data() + e, nl + 1 - e);
        if (valid_utf8(piece)) {
            std::string text(trim(piece));
            logs.add(log::Level::Debug, "Extracted '{}' from raw buffer (interleaved recovery)", text);
            release_oldest(logs);
            out.push_back({ReceivedLine::Kind::Error, std::move(text), std::nullopt});
        }
        if (w != r) std::copy(b.begin() + static_cast<std::ptrdiff_t>(r),
                              b.begin() + static_cast<std::ptrdiff_t>(e),
                              b.begin() + static_cast<std::ptrdiff_t>(w));
        w += e - r;
        r = nl + 1;
        e = b.find(kError, r);
    }
    if (w != r) {
        std::copy(b.begin() + static_cast<std::ptrdiff_t>(r), b.end(),
                  b.begin() + static_cast<std::ptrdiff_t>(w));
        b.resize(b.size() - (r - w));
    }
}

// Complete lines, in order. The consumed lines are removed with one move of the rest.
void FlowController::frame_lines(std::vector<ReceivedLine>& out, Deferred& logs) {
    std::string& b = receive_buffer_;
    std::size_t start = 0;
    for (std::size_t nl; (nl = b.find('\n', start)) != std::string::npos;) {
        std::string_view raw(b.data() + start, nl + 1 - start);
        start = nl + 1;
        if (!valid_utf8(raw)) {
            logs.add(log::Level::Warn, "Dropped invalid UTF-8 bytes");
            continue;
        }
        std::string_view text = trim(raw);
        if (text.empty()) continue;
        if (text == "ok") {
            out.push_back({ReceivedLine::Kind::Ok, "ok", release_oldest(logs)});
        } else if (text.size() > 5 && text.starts_with("error:")) {
            release_oldest(logs);
            out.push_back({ReceivedLine::Kind::Error, std::string(text), std::nullopt});
        } else {
            out.push_back({ReceivedLine::Kind::Line, std::string(text), std::nullopt});
        }
    }
    b.erase(0, start);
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
                                   std::optional<std::uint64_t> op_index) {
    std::string clean = lossy_utf8(text);
    clean.resize(trim_end(clean).size());
    std::lock_guard lock(m_);
    pending_.push_back({op_index, std::move(clean), size});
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

void FlowController::reset_accounting() {
    {
        std::lock_guard lock(m_);
        pending_.clear();
        in_flight_ = 0;
    }
    drained_signal_.fire();
    space_signal_.fire();
}

void FlowController::clear() {
    {
        std::lock_guard lock(m_);
        pending_.clear();
        in_flight_ = 0;
        receive_buffer_.clear();
    }
    drained_signal_.fire();
    space_signal_.fire();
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
