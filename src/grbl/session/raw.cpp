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

asio::awaitable<Expected<JobOutcomePtr, SessionError>> run_raw(std::shared_ptr<SessionShared> s,
                                                            std::string machine_code,
                                                            StopPtr stop) {
    // Realtime commands on lines of their own are taken out; their lines stay, blank, so that
    // a refusal or an outcome names a line by its number in the text.
    Lines lines = split_job_lines(machine_code);
    std::vector<std::pair<std::size_t, std::string>> realtime;  // line number, command
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trim(lines[i]);
        if (parser::is_realtime_command(t)) {
            realtime.emplace_back(i + 1, std::string(t));
            lines[i].clear();
        }
    }
    // Checked before anything goes out, the realtime commands included: a refused text sends
    // nothing.
    if (auto refused = prepare_job_lines(lines, s->flow.rx_buffer_size())) {
        QR_LOG(log::Level::Error, log::kSessionTarget, "Raw G-code refused: {}",
               refused->display());
        co_return Unexpected(std::move(*refused));
    }

    for (const auto& [number, command] : realtime) {
        if (auto w = co_await s->send_realtime(command, false); !w) {
            QR_LOG(log::Level::Error, log::kSessionTarget, "Realtime command failed: {}",
                   w.error().display());
            JobOutcome failed;
            failed.ending = JobOutcome::Ending::Failed;
            failed.reason = name(JobStop::LinkLost);
            failed.line_number = number;
            failed.line = command;
            failed.total = lines.size();
            failed.message = fmt::format("job failed at line {} ({}): {} (0 of {} lines "
                                         "acknowledged)",
                                         number, command, w.error().display(), lines.size());
            co_return std::make_shared<const JobOutcome>(std::move(failed));
        }
    }
    // Every line, blank ones included (a prepared line holds no line feed and does not end in
    // a carriage return, so it is split off as it is), so that line numbers stay those of the
    // text. Built member by member: GCC 12 mis-destroys braced temporaries in coroutine
    // arguments.
    std::string text;
    JobInput job;
    bool writes = false;
    for (const std::string& line : lines) {
        text.append(line).push_back('\n');
        writes = writes || !line.empty();
    }
    job.total = lines.size();
    if (!writes) {
        JobOutcome finished;
        finished.total = finished.acknowledged = lines.size();
        co_return std::make_shared<const JobOutcome>(std::move(finished));
    }
    job.program = text_program(JobText::copy_of(std::move(text)));
    job.source = text_program(JobText::copy_of(std::move(machine_code)));
    co_return co_await run_job_task(std::move(s), std::move(job), JobKind::Raw, {},
                                    std::move(stop));
}

}  // namespace quillrace::grbl
