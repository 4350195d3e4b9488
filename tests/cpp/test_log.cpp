// The logger: filter compilation and matching, record layout, destinations and re-targeting.
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillrace::log {
namespace {

using namespace std::chrono;

TEST(LogFilter, DecidesByLongestTargetPrefixThenDefault) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool enabled;
    };
    // A voided string behaves like an empty one: errors only. This is why "trace/a/b" passes Error
    // but not Warn. Targets match by "::"-separated prefix: for the telnet target,
    // "quillrace::grbl::transport" is longer than "quillrace", so its off wins.
    const Case cases[] = {
        // No directive at all: errors only, everywhere.
        {"", Level::Error, "quillrace::grbl::session", true},
        {"", Level::Warn, "quillrace::grbl::session", false},
        {" , ,", Level::Error, "x", true},
        // A bare level is the default for every target; names ignore case.
        {"warn", Level::Warn, "quillrace::grbl::flow", true},
        {"WaRn", Level::Info, "quillrace::grbl::flow", false},
        {"trace", Level::Trace, "anything", true},
        {"off", Level::Error, "quillrace::grbl::session", false},
        // A target directive silences everything else unless a default is given too.
        {"quillrace::grbl::session=debug", Level::Debug, "quillrace::grbl::session", true},
        {"quillrace::grbl::session=debug", Level::Trace, "quillrace::grbl::session", false},
        {"quillrace::grbl::session=debug", Level::Error, "quillrace::grbl::flow", false},
        {"info,quillrace::grbl::session=debug", Level::Info, "quillrace::grbl::flow", true},
        {"info,quillrace::grbl::session=debug", Level::Debug, "quillrace::grbl::flow", false},
        // A bare target enables everything below it.
        {"quillrace::grbl", Level::Trace, "quillrace::grbl::transport::serial", true},
        {"quillrace::grbl", Level::Error, "quillrace::python::events", false},
        // The longest matching prefix wins, in either order of the directives.
        {"quillrace=trace,quillrace::grbl::transport=off", Level::Error,
         "quillrace::grbl::transport::telnet", false},
        {"quillrace::grbl::transport=off,quillrace=trace", Level::Trace,
         "quillrace::grbl::session", true},
        // A later directive for the same target replaces the earlier one.
        {"quillrace=trace,quillrace=warn", Level::Info, "quillrace::grbl::flow", false},
        // Invalid pieces are skipped, valid ones still apply.
        {"quillrace=bogus,debug", Level::Debug, "quillrace::grbl::flow", true},
        {"a=b=c", Level::Error, "x", true},
        // Too many slashes void the whole string.
        {"trace/a/b", Level::Warn, "x", false},
        {"trace/a/b", Level::Error, "x", true},
        // Off is never a record level.
        {"trace", Level::Off, "x", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        // Warnings are collected but not checked here.
        Filter f = Filter::parse(c.spec, warnings);
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
            << "spec '" << c.spec << "' level " << level_name(c.level) << " target " << c.target;
    }
}

TEST(LogFilter, ReportsEachInvalidPiece) {
    struct Case {
        const char* spec;
        std::vector<std::string> warnings;
    };
    // A valid message expression after '/' raises no warning, and "info" among invalid pieces
    // still counts as valid. Warnings are listed in the order of the spec.
    const Case cases[] = {
        {"info,quillrace::grbl=debug/^ok", {}},
        {"a=b=c,info,=debug,t=,x=loud",
         {"invalid logging spec 'a=b=c'", "invalid logging spec '=debug'",
          "invalid logging spec 't='", "invalid logging spec 'x=loud'"}},
        {"debug/a/b", {"invalid logging spec 'debug/a/b' (too many '/'s)"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        Filter::parse(c.spec, warnings);
        EXPECT_EQ(warnings, c.warnings) << c.spec;
    }

    // A message expression that does not compile is reported with the compiler's error; the
    // directives still apply and every message passes.
    std::vector<std::string> warnings;
    // When the expression fails, the filter keeps its directives, and matches() passes every
    // message.
    Filter f = Filter::parse("debug/(unclosed", warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("invalid message filter '(unclosed': missing )"))
        << warnings[0];
    EXPECT_TRUE(f.enabled(Level::Debug, "x"));
    EXPECT_TRUE(f.matches("anything"));
}

TEST(LogFilter, MessageExpressionSearchesUnanchored) {
    std::vector<std::string> warnings;
    // Alternatives and classes match anywhere in the message, not the whole message.
    Filter f = Filter::parse("trace/stall|dead[lk]ock", warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(f.matches("job: deadlock recovery sent"));
    EXPECT_TRUE(f.matches("buffer stall"));
    EXPECT_FALSE(f.matches("ok"));
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    struct Case {
        const char* spec;
        Level max;
    };
    // Takes the default and every target level into account. "debug,quillrace=error" gives Debug
    // even though quillrace targets stop at errors.
    const Case cases[] = {
        {"", Level::Error},
        {"off", Level::Off},
        {"warn,quillrace::grbl::flow=trace", Level::Trace},
        {"quillrace::grbl::session=info", Level::Info},
        {"debug,quillrace=error", Level::Debug},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(Filter::parse(c.spec, warnings).max_level(), c.max) << c.spec;
    }
}

TEST(LogRecord, Layout) {
    // Milliseconds are truncated (6 ms 999 µs prints .006). The level is padded to five
    // characters. An empty message still gets "] " and the newline. A time before the epoch prints
    // as the epoch itself.
    auto when = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{6} +
                microseconds{999};
    EXPECT_EQ(format_record(when, Level::Warn, kEventsTarget, "queue full"),
              "[2026-01-02T03:04:05.006Z WARN  quillrace::python::events] queue full\n");
    EXPECT_EQ(format_record(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
                            Level::Error, "t", ""),
              "[1999-12-31T23:59:59.000Z ERROR t] \n");
    EXPECT_EQ(format_record(system_clock::time_point{} - seconds{5}, Level::Info, "t", "m"),
              "[1970-01-01T00:00:00.000Z INFO  t] m\n");
    EXPECT_EQ(format_record(sys_days{year{2024} / 2 / 29}, Level::Trace, "t", "m"),
              "[2024-02-29T00:00:00.000Z TRACE t] m\n");
}

// Runs the logger against real files; leaves it configured as "off" on standard error.
class LogOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Named by process id and test name, so concurrent processes and tests do not share files.
        dir_ = std::filesystem::temp_directory_path() /
               ("quillrace-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // Moves logging away from the directory before it is removed.
        configure("off", std::nullopt);
        std::filesystem::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The lines of a log file with the timestamp stripped.
    static std::vector<std::string> records(const std::string& p) {
        std::vector<std::string> out;
        std::istringstream in(read(p));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 26 && line[0] == '[' ? line.substr(26) : line);
        return out;
    }
    std::filesystem::path dir_;
};

TEST_F(LogOutput, FiltersAndAppendsToEachFileInTurn) {
    const std::string first = path("first.log"), second = path("second.log");
    { std::ofstream(first) << "kept\n"; }

    // The target-only directive drops the session Trace record and the flow-target Error record.
    configure("quillrace::grbl::session=debug", first);
    QR_LOG(Level::Debug, kSessionTarget, "polling every {} ms", 200);
    QR_LOG(Level::Trace, kSessionTarget, "too verbose");
    QR_LOG(Level::Error, kFlowTarget, "other target");

    // The message expression drops "not matching".
    configure("info/stall", second);
    QR_LOG(Level::Info, kFlowTarget, "buffer stall after {} s", 3);
    QR_LOG(Level::Info, kFlowTarget, "not matching");

    // Returning to the first file appends after the record written there earlier, and "kept"
    // survives, so opening never truncates.
    configure("warn", first);
    QR_LOG(Level::Warn, kEventsTarget, "back to the first");

    EXPECT_EQ(records(first),
              (std::vector<std::string>{"kept", "DEBUG quillrace::grbl::session] polling every 200 ms",
                                        "WARN  quillrace::python::events] back to the first"}));
    EXPECT_EQ(records(second),
              (std::vector<std::string>{"INFO  quillrace::grbl::flow] buffer stall after 3 s"}));
}

TEST_F(LogOutput, DisabledLevelsAreNotFormatted) {
    configure("quillrace::grbl::flow=info", path("a.log"));
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    // The level is disabled, so the argument expression is never evaluated.
    QR_LOG(Level::Debug, kFlowTarget, "{}", count());
    EXPECT_EQ(evaluated, 0);
    QR_LOG(Level::Info, kFlowTarget, "{}", count());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(is_enabled(Level::Info, kFlowTarget));
    EXPECT_FALSE(is_enabled(Level::Info, kSessionTarget));
}

TEST_F(LogOutput, UnopenableFileFallsBackToStandardErrorAndWarningsGoThere) {
    ::testing::internal::CaptureStderr();
    // The directory is never created, so the file cannot open. The warning about "x=y" goes to
    // standard error before any record.
    configure("info,x=y", path("missing-dir/a.log"));
    QR_LOG(Level::Info, kSessionTarget, "to stderr");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("warning: invalid logging spec 'x=y', ignoring it\n[")) << err;
    EXPECT_TRUE(err.ends_with(" INFO  quillrace::grbl::session] to stderr\n")) << err;
}

TEST_F(LogOutput, EnvironmentOverridesTheArgument) {
    ::unsetenv(kFilterEnvVar);
    // With no variable and no argument, the filter is "warn".
    EXPECT_EQ(choose_filter(std::nullopt), "warn");
    EXPECT_EQ(choose_filter(std::string("trace")), "trace");
    ::setenv(kFilterEnvVar, "quillrace::grbl::flow=debug", 1);
    EXPECT_EQ(choose_filter(std::string("trace")), "quillrace::grbl::flow=debug");
    ::setenv(kFilterEnvVar, "\xff", 1);  // not text: the argument applies
    EXPECT_EQ(choose_filter(std::string("trace")), "trace");
    ::unsetenv(kFilterEnvVar);
}

TEST_F(LogOutput, LinesStayWholeWhileWritersRaceARetarget) {
    const std::string a = path("a.log"), b = path("b.log");
    configure("debug", a);
    // 4 writers × 300 lines = 1200 records expected across both files.
    constexpr int kThreads = 4, kLines = 300;
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            started.fetch_add(1);
            for (int i = 0; i < kLines; ++i)
                QR_LOG(Level::Debug, kSessionTarget, "writer {} line {} {}", t, i, std::string(64, 'x'));
        });
    while (started.load() < kThreads) std::this_thread::yield();
    configure("debug", b);
    for (auto& w : writers) w.join();

    int total = 0;
    // Checking both ends of each record catches torn or interleaved lines. The total proves none
    // were lost or doubled across the switch.
    for (const std::string& p : {a, b})
        for (const std::string& r : records(p)) {
            EXPECT_TRUE(r.starts_with("DEBUG quillrace::grbl::session] writer ")) << r;
            EXPECT_TRUE(r.ends_with(std::string(64, 'x'))) << r;
            ++total;
        }
    EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace quillrace::log
