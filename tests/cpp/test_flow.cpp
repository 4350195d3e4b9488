// Framing of the controller's byte stream and the character-counting account, fed bytes
// directly; the waits run under the watchdog harness.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_harness.hpp"
#include "grbl/flow.hpp"
#include "grbl/session/shared.hpp"
#include "log/log.hpp"

using namespace quillrace;
using namespace quillrace::grbl;
using namespace std::chrono_literals;
using Kind = ReceivedLine::Kind;
using quillrace::testing::run_async;

namespace {

// Sends the flow target's records (debug and up) to a temporary file for the test's duration.
class LogCapture {
public:
    // Each capture gets its own file name from the shared counter. The file is removed first, so
    // text() sees only this capture's records. A target-only directive silences every other
    // target, so the file holds flow records at debug and above.
    LogCapture() : path_(::testing::TempDir() + "flow-log-" + std::to_string(++counter_) + ".txt") {
        std::remove(path_.c_str());
        log::configure("quillrace::grbl::flow=debug", path_);
    }
    // Turns logging off and moves it away from the file before deleting it, so later tests do not
    // write into a removed path.
    ~LogCapture() {
        log::configure("off", std::nullopt);
        std::remove(path_.c_str());
    }
    // Reads the file's whole current contents on each call.
    std::string text() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Searches resume one byte after each hit, so overlapping hits count: "aa" in "aaa" counts 2.
    int count(std::string_view needle) const {
        std::string t = text();
        int n = 0;
        for (std::size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }

private:
    // Shared by every instance in the process and incremented before use, so the first file is
    // flow-log-1.txt.
    static inline int counter_ = 0;
    std::string path_;
};

// Builds the expected item. Fields not set here keep their defaults, and EXPECT_EQ compares whole
// items, so the produced items must leave those fields at the same defaults.
ReceivedLine item(Kind kind, std::string text, std::optional<PendingCommand> acked = std::nullopt) {
    ReceivedLine l;
    l.kind = kind;
    l.text = std::move(text);
    l.acked = std::move(acked);
    return l;
}
// acked names the command the answer released. Leave it empty for an ok that arrived with nothing
// pending, as the extra oks in three_oks_one_pending do.
ReceivedLine ok(std::optional<PendingCommand> acked = std::nullopt) {
    return item(Kind::Ok, "ok", std::move(acked));
}
ReceivedLine err(std::string t, std::optional<PendingCommand> acked = std::nullopt) {
    return item(Kind::Error, std::move(t), std::move(acked));
}
// A line that arrived while something was pending (`idle`: while nothing was).
ReceivedLine line(std::string t, bool idle = false) {
    // nothing_pending records whether the pending list was empty when the line arrived.
    ReceivedLine l = item(Kind::Line, std::move(t));
    l.nothing_pending = idle;
    return l;
}
ReceivedLine idle_line(std::string t) { return line(std::move(t), true); }
// A reset line always arrives with nothing pending, and it carries the commands it dropped from
// the pending list.
ReceivedLine reset(std::string t, std::vector<PendingCommand> discarded) {
    ReceivedLine l = item(Kind::Reset, std::move(t));
    l.nothing_pending = true;
    l.discarded = std::move(discarded);
    return l;
}
// Other fields keep their defaults, so these match only commands registered without an op index or
// owner.
PendingCommand cmd(std::string t, std::size_t size) {
    PendingCommand p;
    p.text = std::move(t);
    p.size = size;
    return p;
}

// Recomputes the in-flight total from the pending list. Tests compare it with in_flight_bytes to
// prove the running counter never drifts from the list.
std::size_t pending_sum(const FlowController& f) {
    std::size_t sum = 0;
    for (const auto& p : f.pending_snapshot()) sum += p.size;
    return sum;
}

}  // namespace

// would_overflow(n) is true when in-flight bytes plus n exceed the buffer size. With the default
// 127, 127 fits and 128 does not.
TEST(FlowController, ReceiveBufferSize) {
    FlowController f;
    EXPECT_EQ(f.rx_buffer_size(), 127u);
    EXPECT_FALSE(f.would_overflow(127));
    EXPECT_TRUE(f.would_overflow(128));
    // Zero is ignored and the previous size stays.
    f.set_rx_buffer_size(0);
    EXPECT_EQ(f.rx_buffer_size(), 127u);
    // 100 in flight leaves room for 27 (total 127), but not for 28 (total 128).
    f.register_sent("G1 X1", 100);
    EXPECT_FALSE(f.would_overflow(27));
    EXPECT_TRUE(f.would_overflow(28));
    f.set_rx_buffer_size(256);
    f.clear();  // keeps the size
    EXPECT_EQ(f.rx_buffer_size(), 256u);
    EXPECT_FALSE(f.would_overflow(256));
}

// Trailing blanks and CR/LF are trimmed, and the invalid byte 0xff becomes U+FFFD (EF BF BD). The
// size given by the caller is stored unchanged, not recomputed from the trimmed text.
TEST(FlowController, RegisteredTextIsTrimmedAndMadeValid) {
    FlowController f;
    // The third argument is the op index; it is left empty in the second call.
    f.register_sent("G0 X1 \r\n", 9, 4);
    f.register_sent("M3 S\xff\n", 6);
    EXPECT_EQ(f.pending_snapshot(),
              (std::vector<PendingCommand>{
                  {4, "G0 X1", 9, nullptr, std::nullopt},
                  {std::nullopt, "M3 S\xEF\xBF\xBD", 6, nullptr, std::nullopt}}));
    // 9 + 6: the sizes as registered, not the trimmed lengths.
    EXPECT_EQ(f.in_flight_bytes(), 15u);
}

// Each case: sizes of the pending lines, the chunks fed one after another, every item produced
// (over all chunks), the bytes still in flight and the input held back at the end.
struct FramingCase {
    // Also names the instantiated test, through the lambda at the end of the instantiation.
    const char* name;
    std::vector<std::size_t> pending;
    std::vector<std::string> chunks;
    std::vector<ReceivedLine> items;
    std::size_t in_flight;
    std::string held = "";
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// Registers commands L0, L1, … in order with the case's sizes, so expected acknowledgements can be
// written as cmd("L0", size).
TEST_P(Framing, Items) {
    const FramingCase& c = GetParam();
    FlowController f;
    for (std::size_t i = 0; i < c.pending.size(); ++i)
        f.register_sent("L" + std::to_string(i), c.pending[i]);
    std::vector<ReceivedLine> items;
    for (const std::string& chunk : c.chunks) {
        // Items from all chunks are concatenated, so a case checks the result of the whole stream,
        // however it is split.
        auto got = f.process_incoming(chunk);
        items.insert(items.end(), got.begin(), got.end());
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(f.in_flight_bytes(), c.in_flight);
    EXPECT_EQ(f.in_flight_bytes(), pending_sum(f));
    EXPECT_EQ(f.buffered_input(), c.held);
}

using namespace std::string_literals;

// A line is produced only at its line feed; a lone CR is held. "ok" followed by blanks
// acknowledges, but "OK" is an ordinary line. Each ok or error releases the oldest pending
// command: with 5 and 6 pending, one ok leaves 6 in flight. An ok or error at the end of a line is
// split off, and blank and invalid-UTF-8 lines vanish. The banner releases nothing and discards
// everything pending. NULs between "o" and "k" still make an ok.
INSTANTIATE_TEST_SUITE_P(
    FlowController, Framing,
    ::testing::Values(
        FramingCase{"status_then_ok_in_stream_order", {10}, {"<Idle|MPos:0,0,0>\r\nok\r\n"},
                    {line("<Idle|MPos:0,0,0>"), ok(cmd("L0", 10))}, 0},
        FramingCase{"ack_split_over_chunks", {10}, {"o", "k\r\n"}, {ok(cmd("L0", 10))}, 0},
        FramingCase{"line_waits_for_its_line_feed", {}, {"<Idle|MP", "os:1>\r"},
                    {}, 0, "<Idle|MPos:1>\r"},
        FramingCase{"ok_with_blank_and_upper_case_OK", {5, 6}, {"ok \r\nOK\r\n"},
                    {ok(cmd("L0", 5)), line("OK")}, 6},
        FramingCase{"error_with_two_pending", {10, 20}, {"error:9\r\n"},
                    {err("error:9", cmd("L0", 10))}, 20},
        FramingCase{"three_oks_one_pending", {10}, {"ok\r\nok\r\nok\r\n"},
                    {ok(cmd("L0", 10)), ok(), ok()}, 0},
        FramingCase{"whitespace_only_lines", {}, {" \r\n\t\n\r\n\xC2\xA0\n"}, {}, 0},
        FramingCase{"invalid_utf8_line_dropped_next_kept", {}, {"\xff\xfe\n[MSG:x]\n"},
                    {idle_line("[MSG:x]")}, 0},
        // An answer written into the middle of another line is recovered, but the text around
        // it is never joined across the line end.
        FramingCase{"ack_ending_another_line", {3}, {"<Idle|MPosok\r\n:0>\n"},
                    {line("<Idle|MPos"), ok(cmd("L0", 3)), idle_line(":0>")}, 0},
        FramingCase{"line_ending_in_ok", {}, {"[MSG:look\n"}, {idle_line("[MSG:lo"), ok()}, 0},
        FramingCase{"error_inside_another_line", {4}, {"[MSG:aerror:20\nb]\n"},
                    {line("[MSG:a"), err("error:20", cmd("L0", 4)), idle_line("b]")}, 0},
        FramingCase{"answers_in_stream_order", {4, 5}, {"error:1\nok\n"},
                    {err("error:1", cmd("L0", 4)), ok(cmd("L1", 5))}, 0},
        FramingCase{"error_waits_for_its_line_feed", {4}, {"error:2", "2\r\n"},
                    {err("error:22", cmd("L0", 4))}, 0},
        FramingCase{"nothing_joined_across_line_ends", {1, 2}, {"ook\nk\n"},
                    {line("o"), ok(cmd("L0", 1)), line("k")}, 2},
        // A stored startup line's report after a reset acknowledges nothing, whatever its
        // outcome, and leaves the next line whole.
        FramingCase{"startup_line_echoes", {5}, {">G21:o", "k\r\n<Idle|MPos:0,0,0>\r\n>G2X:error:20\n"},
                    {line(">G21:ok"), line("<Idle|MPos:0,0,0>"), line(">G2X:error:20")}, 5},
        FramingCase{"banner_discards_everything_pending", {5, 6},
                    {"ok\r\n\r\nGrbl 1.1h ['$' for help]\r\nok\r\n"},
                    {ok(cmd("L0", 5)), reset("Grbl 1.1h ['$' for help]", {cmd("L1", 6)}), ok()},
                    0},
        FramingCase{"nul_corrupted_ok", {7, 8}, {"o\0\0k\r\n"s}, {ok(cmd("L0", 7))}, 8},
        FramingCase{"nul_corrupted_ok_split", {7}, {"o\0"s, "k\n"}, {ok(cmd("L0", 7))}, 0},
        FramingCase{"nul_without_o_is_a_line", {7}, {"x\0k\n"s}, {line("x\0k"s)}, 7},
        FramingCase{"invalid_utf8_error_dropped", {7}, {"error:\xff\nok\n"}, {ok(cmd("L0", 7))}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlowController, OverlongPartialLineIsDropped) {
    FlowController f;
    f.register_sent("L", 3);
    // No line feed arrives, so nothing is produced, and the held input is cut to its last 16
    // bytes.
    EXPECT_TRUE(f.process_incoming(std::string(70000, 'x') + "o").empty());
    EXPECT_EQ(f.buffered_input(), std::string(15, 'x') + "o");
    // The kept tail still completes an acknowledgement; the garbage before it is a line.
    EXPECT_EQ(f.process_incoming("k\r\n"),
              (std::vector<ReceivedLine>{line(std::string(15, 'x')), ok(cmd("L", 3))}));
}

// GRBL answers in order: every acknowledgement names the command of the line it releases, and
// a line belongs to the command whose line is the oldest pending when it arrives.
TEST(FlowController, EveryItemNamesTheCommandItBelongsTo) {
    // The first ok releases G1 X1, which has no response object, so its owner is null. [GC:…]
    // arrives while $G is oldest, so $G owns it, and that command's ok is the next item. $0=10 and
    // error:8 belong to $$. [MSG:x] arrives after the list emptied, so it has no owner.
    FlowController f;
    // Response objects are passed as the fourth argument of register_sent and expected back as
    // item owners.
    auto parser_state = std::make_shared<CommandResponse>("$G");
    auto settings = std::make_shared<CommandResponse>("$$");
    f.register_sent("G1 X1", 6);  // a job line
    f.register_sent("$G", 3, std::nullopt, parser_state);
    f.register_sent("$$", 3, std::nullopt, settings);
    std::vector<ReceivedLine> items =
        f.process_incoming("ok\r\n[GC:G0 G54]\r\nok\r\n$0=10\r\nerror:8\r\n[MSG:x]\r\n");
    std::vector<std::pair<Kind, CommandPtr>> owners;
    for (const auto& item : items) owners.emplace_back(item.kind, item.owner);
    EXPECT_EQ(owners, (std::vector<std::pair<Kind, CommandPtr>>{{Kind::Ok, nullptr},
                                                                 {Kind::Line, parser_state},
                                                                 {Kind::Ok, parser_state},
                                                                 {Kind::Line, settings},
                                                                 {Kind::Error, settings},
                                                                 {Kind::Line, nullptr}}));
    EXPECT_TRUE(items.back().nothing_pending);
    // items[4] is error:8, which released $$.
    EXPECT_EQ(items[4].acked->text, "$$");
}

// Covers the four diagnostics the calls trigger. The buffer size change is logged once. The
// NUL-corrupted ok is reported once at ERROR and releases G1 X1 (op index 3, one left). The bare
// 0xff line is dropped with a WARN. error:3 is cut out of the [MSG: line and releases G1 X2 (none
// left).
TEST(FlowController, DiagnosticsAreLogged) {
    LogCapture logs;
    FlowController f;
    f.set_rx_buffer_size(128);
    f.register_sent("G1 X1", 6, 3);
    f.register_sent("G1 X2", 6);
    f.process_incoming("o\0\0k\r\n"s);
    f.process_incoming("\xff\n"s);
    f.process_incoming("[MSG:error:3\n");
    std::string text = logs.text();
    EXPECT_EQ(logs.count("HARDWARE FAULT DETECTED: A corrupted 'ok' acknowledgement with NULL bytes "
                         "was received. This indicates a critical problem with the USB cable, "
                         "electrical noise (EMI), or power supply. The hardware connection MUST "
                         "be fixed for reliable operation."),
              1);
    EXPECT_EQ(logs.count(" ERROR quillrace::grbl::flow] HARDWARE FAULT"), 1);
    EXPECT_EQ(logs.count("GRBL RX buffer size set to 128 bytes"), 1);
    EXPECT_EQ(logs.count("Buffer ack: freeing 6 bytes for G1 X1 (op_index=Some(3), remaining: 1)"), 1);
    EXPECT_EQ(logs.count("Buffer ack: freeing 6 bytes for G1 X2 (op_index=None, remaining: 0)"), 1);
    EXPECT_EQ(logs.count(" WARN  quillrace::grbl::flow] Dropped invalid UTF-8 bytes"), 1);
    EXPECT_EQ(logs.count("Extracted 'error:3' from raw buffer (interleaved recovery)"), 1);
}

// With nothing pending, a request for 100 bytes fits at once, so the odd NaN timeout never decides
// the outcome. A request over 127 can never fit, so it only ends by timing out.
TEST(FlowController, SignalsAndWaits) {
    run_async([](auto ex) -> asio::awaitable<void> {
        FlowController f;
        // Nothing pending: the drain wait returns at once, without a limit.
        EXPECT_EQ(co_await f.wait_for_drain(std::nullopt), DrainResult::Drained);
        // More than the whole buffer never fits, even with nothing pending.
        EXPECT_EQ(co_await f.wait_for_space(200, 20ms), SpaceResult::TimedOut);
        EXPECT_EQ(co_await f.wait_for_space(100, async::to_duration(std::nan(""))),
                  SpaceResult::SpaceAvailable);

        // With 100 in flight, 50 more would make 150 > 127. A negative timeout yields TimedOut.
        f.register_sent("G1 X1", 100);
        EXPECT_EQ(co_await f.wait_for_space(50, async::to_duration(-1.0)), SpaceResult::TimedOut);
        EXPECT_EQ(co_await f.wait_for_drain(10ms), DrainResult::TimedOut);

        // An acknowledgement, then signal_waiters, releases a task waiting for space and one
        // waiting for the drain.
        std::atomic<int> space_result{-1}, drain_result{-1};
        async::Task space = async::Task::spawn(
            ex, [](FlowController& f, std::atomic<int>& r) -> asio::awaitable<void> {
                r = static_cast<int>(co_await f.wait_for_space(50, 10s));
            }(f, space_result));
        async::Task drain = async::Task::spawn(
            ex, [](FlowController& f, std::atomic<int>& r) -> asio::awaitable<void> {
                r = static_cast<int>(co_await f.wait_for_drain(std::nullopt));
            }(f, drain_result));
        // Lets both tasks reach their waits before the acknowledgement arrives.
        co_await async::sleep(10ms);
        // The first ok releases the 100-byte command; the other two find nothing pending.
        f.process_incoming("ok\r\nok\r\nok\r\n");
        f.signal_waiters();
        co_await space.join();
        co_await drain.join();
        EXPECT_EQ(space_result, static_cast<int>(SpaceResult::SpaceAvailable));
        EXPECT_EQ(drain_result, static_cast<int>(DrainResult::Drained));
    });
}

TEST(FlowController, ResetAccountingWakesBothKindsOfWaiter) {
    run_async([](auto ex) -> asio::awaitable<void> {
        FlowController f;
        // 120 in flight: 100 more would overflow, and the drain cannot finish.
        f.register_sent("G1 X1", 120);
        f.process_incoming("<Idle");  // kept by reset_accounting, dropped by clear
        std::atomic<int> space_result{-1}, drain_result{-1};
        async::Task space = async::Task::spawn(
            ex, [](FlowController& f, std::atomic<int>& r) -> asio::awaitable<void> {
                r = static_cast<int>(co_await f.wait_for_space(100, 10s));
            }(f, space_result));
        async::Task drain = async::Task::spawn(
            ex, [](FlowController& f, std::atomic<int>& r) -> asio::awaitable<void> {
                r = static_cast<int>(co_await f.wait_for_drain(10s));
            }(f, drain_result));
        co_await async::sleep(10ms);
        // Both waits are still blocked before the reset.
        EXPECT_FALSE(space.finished());
        EXPECT_FALSE(drain.finished());
        // Empties the account and wakes both waiters with no separate signal call.
        f.reset_accounting();
        co_await space.join();
        co_await drain.join();
        EXPECT_EQ(space_result, static_cast<int>(SpaceResult::SpaceAvailable));
        EXPECT_EQ(drain_result, static_cast<int>(DrainResult::Drained));
        EXPECT_EQ(f.buffered_input(), "<Idle");
        f.clear();
        EXPECT_EQ(f.buffered_input(), "");
    });
}

TEST(FlowController, AbortedWaitLeavesNothingBehind) {
    run_async([](auto ex) -> asio::awaitable<void> {
        FlowController f;
        // Fills the default 127-byte buffer, so even one more byte cannot fit and the wait blocks.
        f.register_sent("G1", 127);
        async::Task t = async::Task::spawn(ex, [](FlowController& f) -> asio::awaitable<void> {
            co_await f.wait_for_space(1, 1h);
        }(f));
        co_await async::sleep(5ms);
        co_await t.stop();
        EXPECT_EQ(t.state(), async::Task::State::Aborted);
        // Must not reach the wait that was aborted.
        f.signal_space();  // no listener left to touch
    });
}

// Streams built from whole lines, split at random points, sometimes with NULs, CRs and invalid
// UTF-8: the items must not depend on the splits, and the account must stay consistent.
TEST(FlowController, FramingFuzz) {
    // Fixed seed, so a failing round can be reproduced. pick(n) returns a value in [0, n).
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Kind of each filler: "  " is blank and dropped; the \xff line is invalid and dropped. The
    // banner yields a Reset item, which is counted among the lines. "x\0\0y" has NULs without a
    // leading o, so it stays a line.
    const std::vector<std::string> filler = {"<Idle|MPos:1.000,2.000,0.000|FS:0,0>",
                                             "[MSG:Caution: Unlocked]", "$100=80.000", "ALARM:1",
                                             "[GC:G0 G54 G17]", "Grbl 1.1h ['$' for help]", "  ",
                                             "\xC3\xA9t\xC3\xA9", "\xff\xfe bad", "x\0\0y"s};
    for (int round = 0; round < 400; ++round) {
        FlowController f;
        std::string stream;
        std::vector<std::string> lines;  // expected Line texts, in order
        std::vector<std::string> errors;
        int acks = 0;
        int n = 1 + pick(30);
        for (int i = 0; i < n; ++i) {
            // A quarter of lines end in LF; the rest are split evenly between CRLF and CR CR LF.
            std::string eol = pick(4) == 0 ? "\n" : (pick(2) ? "\r\n" : "\r\r\n");
            switch (pick(5)) {
                case 0: stream += "ok" + eol; ++acks; break;
                // One to three NULs between "o" and "k" still count as an acknowledgement.
                case 1: stream += "o" + std::string(1 + pick(3), '\0') + "k" + eol; ++acks; break;
                case 2: {
                    std::string e = "error:" + std::to_string(pick(40));
                    stream += e + eol;
                    errors.push_back(e);
                    break;
                }
                default: {
                    const std::string& l = filler[static_cast<std::size_t>(pick(int(filler.size())))];
                    stream += l + eol;
                    if (l == "  " || l[0] == '\xff') break;  // blank, or dropped as invalid
                    lines.push_back(l);
                }
            }
        }
        // Every ok yields an Ok item whether or not something is pending, so the ack count does
        // not depend on how many commands are registered.
        for (int i = 0; i < n / 2; ++i) f.register_sent("G1 X" + std::to_string(i), 1 + pick(40));
        int got_acks = 0;
        std::vector<std::string> got_lines, got_errors;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            // Chunks of 1 to 12 bytes split lines, line ends and NUL runs at arbitrary points.
            std::size_t len = std::min<std::size_t>(stream.size() - pos, 1 + pick(12));
            for (const auto& item : f.process_incoming(std::string_view(stream).substr(pos, len))) {
                if (item.kind == Kind::Ok) ++got_acks;
                if (item.kind == Kind::Error) got_errors.push_back(item.text);
                if (item.kind == Kind::Line || item.kind == Kind::Reset)
                    got_lines.push_back(item.text);
            }
            pos += len;
            // Registering mid-stream changes what is pending between chunks. ASSERT ends the round
            // at the first drift from the pending list.
            if (pick(3) == 0) f.register_sent("G0", 1 + pick(20));
            ASSERT_EQ(f.in_flight_bytes(), pending_sum(f));
        }
        EXPECT_EQ(got_acks, acks) << "round " << round;
        EXPECT_EQ(got_errors, errors) << "round " << round;
        EXPECT_EQ(got_lines, lines) << "round " << round;
        // Every generated line ends with a line feed, so nothing may be held at the end.
        EXPECT_EQ(f.buffered_input(), "") << "round " << round;
    }
}

// Arbitrary bytes from an alphabet rich in the framing's special characters: no crash, every
// complete line consumed, and the account never drifts from the pending list.
TEST(FlowController, RandomBytesFuzz) {
    std::mt19937 rng(777);
    // The ""s literal keeps the embedded NUL; LF appears twice, so it is drawn more often.
    const std::string alphabet = "okerror:<>|\0\r\n\n \xff\xc3\xa9"s;
    for (int round = 0; round < 300; ++round) {
        FlowController f;
        for (int chunk = 0; chunk < 20; ++chunk) {
            std::string bytes;
            int len = static_cast<int>(rng() % 24);
            for (int i = 0; i < len; ++i) bytes += alphabet[rng() % alphabet.size()];
            if (rng() % 3 == 0) f.register_sent("G1", 1 + rng() % 30);
            // Each non-Line item is counted as releasing one pending command until the list is
            // empty: 2 pending and 3 answers leave 0.
            std::size_t before = f.pending_count();
            auto items = f.process_incoming(bytes);
            std::size_t released = 0;
            for (const auto& item : items) {
                if (item.kind != Kind::Line) {
                    ++released;
                } else {
                    // Blank lines are dropped, so no Line item may be empty.
                    EXPECT_FALSE(item.text.empty());
                }
            }
            EXPECT_EQ(f.pending_count(), before - std::min(before, released));
            EXPECT_EQ(f.in_flight_bytes(), pending_sum(f));
            // Every complete line is consumed, so a line feed never stays in the held input.
            EXPECT_EQ(f.buffered_input().find('\n'), std::string::npos);
        }
    }
}
