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

asio::awaitable<Expected<void, SessionError>> run_raw(std::shared_ptr<SessionShared> s,
                                                      std::string machine_code) {
    // Realtime commands on lines of their own are taken out; their lines stay, blank, so that
    // a refusal names a line by its number in the text.
    Lines lines = split_job_lines(machine_code);
    std::vector<std::string> realtime;
    for (std::string& line : lines) {
        const std::string_view t = trim(line);
        if (parser::is_realtime_command(t)) {
            realtime.emplace_back(t);
            line.clear();
        }
    }
    // Checked before anything goes out, the realtime commands included: a refused text sends
    // nothing.
    if (auto refused = prepare_job_lines(lines, s->flow.rx_buffer_size())) {
        QR_LOG(log::Level::Error, log::kSessionTarget, "Raw G-code refused: {}",
               refused->display());
        co_return Unexpected(std::move(*refused));
    }

    for (const std::string& command : realtime) {
        if (auto w = co_await s->send_realtime(command, false); !w) {
            QR_LOG(log::Level::Error, log::kSessionTarget, "Realtime command failed: {}",
                   w.error().display());
            co_return Expected<void, SessionError>{};
        }
    }
    // The lines that write anything, one after the other (a prepared line holds no line feed
    // and does not end in a carriage return, so it is split off as it is). Built member by
    // member: GCC 12 mis-destroys braced temporaries in coroutine arguments.
    std::string text;
    JobInput job;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        text.append(line).push_back('\n');
        ++job.total;
    }
    if (job.total == 0) co_return Expected<void, SessionError>{};
    job.program = JobText::copy_of(std::move(text));
    co_await run_job_task(std::move(s), std::move(job), JobKind::Raw);
    co_return Expected<void, SessionError>{};
}

}  // namespace quillrace::grbl
