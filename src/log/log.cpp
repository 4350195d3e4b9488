// The logger core: filter compilation, record formatting and the guarded destination.
#include "log/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

namespace quillrace::log {

namespace {

// Strips spaces, tabs, carriage returns and line feeds from both ends; other whitespace stays.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Writes all of `data`, retrying short writes and interruptions; failures lose the rest.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Checks strict UTF-8: the lead byte fixes the sequence length, each continuation byte must be
// 10xxxxxx, and the decoded code point must be at least the smallest value needing that length, at
// most U+10FFFF and outside the surrogates. For example the bytes C0 80 decode to 0 with length 2,
// below 0x80, so they are rejected as overlong.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The installed filter and destination. Leaked on purpose: runtime threads may still log while
// static destructors run at process exit.
struct Logger {
    // Guards every field below and serialises all writes to the destination.
    std::mutex mutex;
    // False until the first configure; write and is_enabled report nothing while it is false.
    bool configured = false;
    Filter filter;
    int fd = -1;  // the log file, or -1 for standard error
};

Logger& logger() {
    // Built once on first use, thread-safely as a function-local static, and never freed.
    static Logger* instance = new Logger;
    return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

// Matching ignores case but not surrounding blanks: "Debug" parses, " debug" does not.
std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kNames)
        if (equals_ignore_case(text, name)) return level;
    return std::nullopt;
}

Filter::Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

// Splits the spec at its one '/' into comma-separated directives and a message expression; each
// item is trimmed and empty items are skipped. With "info,quillrace::grbl=trace/sent" the default
// becomes Info, target quillrace::grbl gets Trace, and messages must contain a match for "sent".
Filter Filter::parse(std::string_view spec, std::vector<std::string>& warnings) {
    Filter f;
    std::string_view directives = spec;
    std::optional<std::string_view> expression;
    if (auto slash = spec.find('/'); slash != std::string_view::npos) {
        // With two or more slashes neither directives nor expression are kept, so the filter falls
        // back to the no-directive default of Error.
        if (spec.find('/', slash + 1) != std::string_view::npos) {
            warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
            directives = {};
        } else {
            directives = spec.substr(0, slash);
            expression = spec.substr(slash + 1);
        }
    }

    bool any_directive = false;
    bool have_default = false;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view item = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;

        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is either a level, which sets the default, or a target prefix, which
            // enables everything up to Trace for it.
            if (auto level = parse_level(item)) {
                f.default_level_ = *level;
                have_default = true;
            } else {
                // Removing the earlier entry for the same target before appending keeps one
                // directive per target, the last one given.
                std::erase_if(f.directives_, [&](const Directive& d) { return d.target == item; });
                f.directives_.push_back({std::string(item), Level::Trace});
            }
            any_directive = true;
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        std::string_view rest = trim(item.substr(eq + 1));
        // A second '=' makes the item invalid, so "a=b=info" is reported rather than read as
        // target a.
        auto level = rest.find('=') == std::string_view::npos ? parse_level(rest) : std::nullopt;
        if (target.empty() || !level) {
            warnings.push_back(fmt::format("invalid logging spec '{}'", item));
            continue;
        }
        std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
        f.directives_.push_back({std::string(target), *level});
        any_directive = true;
    }
    // Without any valid directive only errors pass; once directives are given but none is a bare
    // level, targets not named are silent, so "quillrace::grbl::flow=debug" alone logs only that
    // target.
    if (!any_directive) f.default_level_ = Level::Error;
    else if (!have_default) f.default_level_ = Level::Off;

    if (expression) {
        RE2::Options options;
        // A bad expression is reported through warnings instead of RE2's own error log, and the
        // filter then has no message expression.
        options.set_log_errors(false);
        auto re = std::make_unique<RE2>(*expression, options);
        if (re->ok()) f.message_re_ = std::move(re);
        else warnings.push_back(fmt::format("invalid message filter '{}': {}", *expression, re->error()));
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    for (const Directive& d : directives_)
        if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
    Level threshold = best ? best->level : default_level_;
    return static_cast<int>(level) <= static_cast<int>(threshold);
}

bool Filter::matches(std::string_view message) const {
    return !message_re_ || RE2::PartialMatch(message, *message_re_);
}

// Feeds the atomic pre-check set in configure, so it must cover the default and every directive.
Level Filter::max_level() const {
    Level most = default_level_;
    for (const Directive& d : directives_)
        if (static_cast<int>(d.level) > static_cast<int>(most)) most = d.level;
    return most;
}

std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(when.time_since_epoch());
    if (ms.count() < 0) ms = milliseconds::zero();  // a clock before the epoch counts as the epoch
    // Splitting at the day boundary gives a date and a time of day: 90061006 ms since the epoch is
    // 1970-01-02 with 01:01:01.006 left over.
    auto day = floor<days>(ms);
    year_month_day date{sys_days{day}};
    hh_mm_ss<milliseconds> time{ms - day};
    return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}] {}\n",
                       static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count(),
                       level_name(level), target, message);
}

std::string choose_filter(const std::optional<std::string>& filter) {
    // A set variable that is not valid UTF-8 is ignored as if unset.
    if (const char* env = std::getenv(kFilterEnvVar); env && valid_utf8(env)) return env;
    return filter ? *filter : std::string("warn");
}

void configure(std::string_view filter_spec, const std::optional<std::string>& path) {
    std::vector<std::string> warnings;
    Filter filter = Filter::parse(filter_spec, warnings);
    for (const std::string& w : warnings) write_all(STDERR_FILENO, fmt::format("warning: {}, ignoring it\n", w));
    Level max = filter.max_level();

    // A path containing a NUL byte cannot be passed to open and is treated like no path; a failed
    // open also leaves fd at -1, which means standard error.
    int fd = -1;
    if (path && path->find('\0') == std::string::npos)
        fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);

    Logger& l = logger();
    int old_fd;
    {
        std::lock_guard lock(l.mutex);
        old_fd = l.fd;
        l.fd = fd;
        l.filter = std::move(filter);
        l.configured = true;
        // Publishing the maximum under the mutex keeps it in step with the installed filter for
        // any writer that then takes the lock.
        detail::max_level.store(static_cast<int>(max), std::memory_order_relaxed);
    }
    // No writer can hold the old descriptor any more: every write happens under the mutex.
    if (old_fd >= 0) ::close(old_fd);
}

void write(Level level, std::string_view target, std::string_view message) {
    // The relaxed pre-check rejects most disabled records before formatting; the full test with
    // target and message expression is repeated under the mutex, since configure may have replaced
    // the filter meanwhile.
    if (!level_active(level)) return;
    std::string line = format_record(std::chrono::system_clock::now(), level, target, message);
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    if (!l.configured || !l.filter.enabled(level, target) || !l.filter.matches(message)) return;
    write_all(l.fd >= 0 ? l.fd : STDERR_FILENO, line);
}

bool is_enabled(Level level, std::string_view target) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    return l.configured && l.filter.enabled(level, target);
}

void flush() {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    // Flushes stdio's buffer for standard error; records themselves go straight to the descriptor
    // through write_all.
    std::fflush(stderr);
}

}  // namespace quillrace::log
