// Raw G-code execution.
#include "grbl/session/raw.hpp"

#include "grbl/parser/gcode_text.hpp"
#include "grbl/session/job.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
std::string_view trim(std::string_view v) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return v.substr(b, v.find_last_not_of(ws) - b + 1);
}
}  // namespace

asio::awaitable<void> run_raw(std::shared_ptr<SessionShared> s, std::string machine_code) {
    Lines lines;
    for (const std::string& line : split_job_lines(machine_code)) {
        std::string_view t = trim(line);
        if (!t.empty()) lines.emplace_back(t);
    }
    parser::RealtimeSplit split = parser::split_realtime_commands(lines);

    for (const std::string& command : split.realtime) {
        if (auto w = co_await s->send_realtime(command, false); !w) {
            QR_LOG(log::Level::Error, log::kSessionTarget, "Realtime command failed: {}",
                   w.error().display());
            co_return;
        }
    }
    if (split.gcode.empty()) co_return;
    // Built member by member: GCC 12 mis-destroys braced temporaries in coroutine arguments.
    JobInput job;
    job.lines = std::move(split.gcode);
    co_await run_job_task(std::move(s), std::move(job), JobKind::Raw);
}

}  // namespace quillrace::grbl
