// The process-wide logger: leveled records with a target and a message, a filter of target and
// level directives with an optional message expression, and one destination (standard error or
// a file opened for appending) that `configure` may replace at any time.
//
// Emitting from engine code:
//     QR_LOG(log::Level::Debug, log::kSessionTarget, "sent {} bytes", n);
// The macro tests an atomic maximum level first; a record more verbose than every directive
// costs one relaxed load, and its arguments are neither evaluated nor formatted. Nothing is
// written before the first `configure`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace re2 {
class RE2;
}

namespace quillrace::log {

// Ordered from silent to most verbose, so "enabled" means `level <= threshold`.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The name written in records ("ERROR", "WARN", ...); "OFF" for Off.
std::string_view level_name(Level level);
// Parses a level name ("error" .. "trace", "off") without regard to case.
std::optional<Level> parse_level(std::string_view text);

// Targets used by the system.
inline constexpr std::string_view kSessionTarget = "quillrace::grbl::session";
inline constexpr std::string_view kFlowTarget = "quillrace::grbl::flow";
inline constexpr std::string_view kSerialTarget = "quillrace::grbl::transport::serial";
inline constexpr std::string_view kTelnetTarget = "quillrace::grbl::transport::telnet";
inline constexpr std::string_view kEventsTarget = "quillrace::python::events";
inline constexpr std::string_view kRuntimeTarget = "quillrace::python::runtime";

// The environment variable whose value, when set, replaces the filter given to `configure`.
inline constexpr const char* kFilterEnvVar = "QUILLRACE_LOG";

// A compiled filter string: "[directive[,directive...]][/regex]" where a directive is a level,
// a target prefix, or "target=level".
class Filter {
public:
    struct Directive {
        std::string target;  // empty for the default directive
        Level level;
    };

    // Compiles `spec`; every problem found is appended to `warnings` as one report text and
    // the valid pieces still apply.
    static Filter parse(std::string_view spec, std::vector<std::string>& warnings);

    Filter();
    Filter(Filter&&) noexcept;
    Filter& operator=(Filter&&) noexcept;
    ~Filter();

    // Whether a record of `level` from `target` passes the level directives.
    bool enabled(Level level, std::string_view target) const;
    // Whether a formatted message passes the message expression (true when there is none).
    bool matches(std::string_view message) const;
    // The most verbose level any directive enables.
    Level max_level() const;

private:
    Level default_level_ = Level::Off;
    std::vector<Directive> directives_;  // target directives, last one wins per target
    std::unique_ptr<re2::RE2> message_re_;
};

// "[2026-01-02T03:04:05.006Z WARN  target] message\n"
std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message);

// Chooses the filter text: the environment variable's value when it is set to valid UTF-8,
// else `filter`, else "warn".
std::string choose_filter(const std::optional<std::string>& filter);

// Installs `filter_spec` and the destination: `path` opened for appending (created if missing),
// or standard error when no path is given or it cannot be opened. Reports filter problems on
// standard error as "warning: {}, ignoring it". The previous file, if any, is closed.
void configure(std::string_view filter_spec, const std::optional<std::string>& path);

// Writes one record if the current filter enables it; a no-op before `configure`.
void write(Level level, std::string_view target, std::string_view message);
// Whether a record of `level` from `target` would be written (ignoring the message expression).
bool is_enabled(Level level, std::string_view target);
void flush();

namespace detail {
inline std::atomic<int> max_level{static_cast<int>(Level::Off)};
}

// The cheap pre-check: false when no directive enables `level` at all.
inline bool level_active(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quillrace::log

// Logs a record when `level` is active; the format arguments are evaluated only then.
#define QR_LOG(level, target, ...)                                        \
    do {                                                                  \
        if (::quillrace::log::level_active(level))                        \
            ::quillrace::log::emit((level), (target), __VA_ARGS__);       \
    } while (0)
