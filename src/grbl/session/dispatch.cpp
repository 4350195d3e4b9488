// The reader's half of the session: every chunk the device sends is framed by the flow
// controller and turned into state changes, answered commands and events. Items are handled in
// the order they arrived: GRBL answers strictly in order, so each one belongs to the command the
// flow controller names for it, and lines reach a command before the "ok" that ends its answer.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "grbl/parser/build_info.hpp"
#include "grbl/parser/errors.hpp"
#include "grbl/parser/status.hpp"
#include "grbl/session/shared.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr const char* T = kSessionTarget;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

void SessionShared::dispatch_incoming(std::string_view bytes) {
    for (const ReceivedLine& item : flow.process_incoming(bytes)) {
        switch (item.kind) {
            case ReceivedLine::Kind::Ok: handle_ok(item); break;
            case ReceivedLine::Kind::Error: handle_error(item); break;
            case ReceivedLine::Kind::Line: handle_line(item); break;
            case ReceivedLine::Kind::Reset: handle_reset(item); break;
        }
    }
    flow.signal_waiters();
}

asio::awaitable<void> SessionShared::reader_task(transport::ReceiveStream chunks) {
    while (auto chunk = co_await chunks.recv()) {
        dispatch_incoming(std::string_view(reinterpret_cast<const char*>(chunk->data()),
                                           chunk->size()));
    }
    // The device's stream has ended (end of file, hang-up, read error; a stopped reader never
    // gets here): the link is lost now, not at the next failed write. A job streaming on it
    // stops with the connection error, and the connection loop starts over.
    link_generation.fetch_add(1);
    link_ended_.complete();
    flow.signal_space();
}

void SessionShared::handle_ok(const ReceivedLine& item) {
    response_counter.fetch_add(1);
    if (item.acked) note_job_ack(*item.acked, true);
    if (const CommandPtr& cmd = item.owner) {
        if (cmd->answer("ok")) {
            events->command_status_changed(ConnectionStatus::Idle, std::nullopt);
            QR_LOG(Level::Debug, T, "Command {} completed with 'ok'", cmd->command);
        } else {
            QR_LOG(Level::Debug, T, "Late 'ok' for abandoned command {}", cmd->command);
        }
    }
    if (job_active.load() && item.acked && item.acked->op_index) {
        auto k = static_cast<std::int64_t>(*item.acked->op_index);
        std::lock_guard lock(fired_m_);
        for (std::int64_t i = last_fired_op_index_ + 1; i <= k; ++i) {
            QR_LOG(Level::Debug, T, "Firing on_command_done for op_index {}", i);
            events->on_command_done(i);
        }
        last_fired_op_index_ = k;
    }
}

void SessionShared::record_device_error(DeviceError error, bool alarm) {
    std::optional<DeviceState> snapshot;
    {
        std::lock_guard lock(state_m_);
        if (alarm || !device_state_.error) {
            const bool differs = device_state_.error != error;
            device_state_.error = std::move(error);
            if (differs) snapshot = device_state_;
        }
    }
    if (snapshot) events->state_changed(*snapshot);
}

void SessionShared::halt_job(std::string_view what, const std::string& text, JobFault fault) {
    QR_LOG(Level::Error, T, "GRBL {} during job: {}. Halting stream.", what, text);
    fault.error = SessionError::device(fmt::format("GRBL {}: {}", what, text));
    set_job_fault(std::move(fault));
    flow.signal_space();
}

void SessionShared::handle_error(const ReceivedLine& item) {
    response_counter.fetch_add(1);
    const std::string& text = item.text;
    std::string_view code;
    if (auto colon = text.find(':'); colon != std::string::npos) {
        std::string_view rest = std::string_view(text).substr(colon + 1);
        code = trim(rest.substr(0, rest.find(':')));
    }
    DeviceError error = parser::error_code_to_device_error(code);
    if (!item.acked && !item.owner && !job_active.load()) {
        // It answers no line of ours (GRBL 1.1h greets with "error:7" after restoring its
        // settings): news from the controller, not the outcome of anything asked.
        QR_LOG(Level::Warn, T, "GRBL reported {} ({}) answering no line of ours.", text,
               error.title);
        return;
    }
    record_device_error(error, false);
    if (item.acked) note_job_ack(*item.acked, false);
    // An error answering a command is that command's answer and nothing else; one answering a
    // job line (or, during a job, nothing we know of) is the job's. The line it answered is the
    // one the flow controller released for it, so the job names the line GRBL refused.
    if (const CommandPtr& cmd = item.owner) {
        if (cmd->answer(text)) events->command_status_changed(ConnectionStatus::Error, text);
        else QR_LOG(Level::Debug, T, "Late '{}' for abandoned command {}", text, cmd->command);
    } else if (job_active.load()) {
        events->command_status_changed(ConnectionStatus::Error, text);
        JobFault fault{JobStop::Error, {}, std::move(error), std::nullopt, false};
        if (item.acked && item.acked->job_line) fault.line = item.acked->job_line->line;
        halt_job("error", text, std::move(fault));
    }
}

// The controller reset: the lines it held will never be answered, so the commands waiting for
// them fail now rather than at their time-out.
void SessionShared::handle_reset(const ReceivedLine& item) {
    control.note_reset();
    device_responded.complete();
    QR_LOG(Level::Debug, T, "Received Grbl welcome message: {}", item.text);
    for (const PendingCommand& lost : item.discarded)
        if (lost.owner)
            lost.owner->fail(SessionError::device(fmt::format(
                "'{}' failed: the controller reset before answering it", lost.owner->command)));
    // Lines of a running job were lost: it cannot go on as if they had run. (A cancel stops the
    // job before its reset reaches the controller, so it never gets here.)
    const bool job_lines_lost = std::any_of(item.discarded.begin(), item.discarded.end(),
                                            [](const PendingCommand& p) { return !p.owner; });
    if (job_active.load() && !cancel_requested.load() && job_lines_lost)
        halt_job("reset", "the controller reset and discarded job lines it had not run",
                 JobFault{JobStop::Reset, {}, std::nullopt, std::nullopt, false});
    // Every soft reset written so far is over: the banner comes after the reset.
    soft_resets_greeted_.store(soft_resets_written_.load());
    controller_resets.fetch_add(1);
    reset_signal.fire();
}

void SessionShared::handle_line(const ReceivedLine& item) {
    const std::string& text = item.text;
    const bool opens = starts_with(text, "<");
    const bool closes = !text.empty() && text.back() == '>';
    if ((opens && !closes) ||
        (!opens && text.find("Pos:") != std::string::npos && text.find('|') != std::string::npos)) {
        QR_LOG(Level::Debug, T, "Ignoring fragmented status report: {}", text);
        return;
    }
    if (opens) {
        handle_status_report(item);
        control.note_report(text);
        return;
    }

    if (text.size() >= 6 && starts_with(text, "ALARM:")) {
        const std::string_view code = trim(std::string_view(text).substr(6));
        if (code == "1" || code == "2") control.note_critical_alarm();
        DeviceError alarm = parser::alarm_code_to_device_error(code);
        record_device_error(alarm, true);
        events->command_status_changed(ConnectionStatus::Error, text);
        // The alarm stopped the command being answered: its answer ends here, whatever the
        // controller may still send for its line.
        if (item.owner) item.owner->answer(text);
        if (job_active.load())
            halt_job("ALARM", text,
                     JobFault{JobStop::Alarm, {}, std::move(alarm), std::nullopt, false});
        return;
    }
    if (item.owner) item.owner->add_line(text);

    // The version line is logged with the firmware's name once the whole build-info answer is
    // in (connection.cpp): grblHAL names itself only in a later line.
    if (starts_with(text, "[OPT:")) {
        if (auto opt = parser::parse_opt(text); opt && opt->planner_blocks > 0)
            reported_planner_blocks_.store(*opt->planner_blocks);
        if (auto n = parser::parse_opt_info(text)) {
            rx_size_reports_.fetch_add(1);
            QR_LOG(Level::Info, T, "Caching RX buffer size: {} bytes", *n);
            events->config_changed("rx_buffer_size", *n);
            if (*n > 0) reported_rx_size_.store(static_cast<std::size_t>(*n));
            apply_reported_rx_size();
        }
    } else if (text == "[MSG:Reset to continue]") {
        control.note_reset_to_continue();
        QR_LOG(Level::Debug, T, "Critical alarm reported; GRBL now waits for a soft reset.");
    } else if (text == "[MSG:Enabled]" || text == "[MSG:Disabled]") {
        control.note_check_mode(text == "[MSG:Enabled]");
        QR_LOG(Level::Debug, T, "Check mode {}", text == "[MSG:Enabled]" ? "on" : "off");
    } else if (job_active.load()) {
        QR_LOG(Level::Warn, T, "Unexpected device line during job: {}", text);
    } else {
        QR_LOG(Level::Debug, T, "Received informational line: {}", text);
    }
}

// One locked section parses the report against the stored state, adjusts its status to the
// session's flags and stores it, so that nothing changed meanwhile (a job start, a hold, a
// cleared error) is overwritten with a state parsed from an older copy.
bool SessionShared::apply_reported_rx_size() {
    if (config.rx_buffer_size_override > 0) return false;
    const std::size_t stated = reported_rx_size_.load();
    const std::size_t seen = empty_rx_free_.load();
    const std::size_t size = stated && seen ? std::min(stated, seen) : std::max(stated, seen);
    if (size == 0 || size == flow.rx_buffer_size()) return false;
    flow.set_rx_buffer_size(size);
    return true;
}

void SessionShared::handle_status_report(const ReceivedLine& item) {
    device_responded.complete();
    response_counter.fetch_add(1);
    DeviceStatus reported = DeviceStatus::Unknown;
    std::optional<std::int64_t> parsed_rx_free;
    std::optional<DeviceState> changed;
    bool status_changed = false;
    {
        std::lock_guard lock(state_m_);
        DeviceState parsed = parser::parse_state(item.text, device_state_, report_in_inches.load());
        reported = parsed.status;
        parsed_rx_free = parsed.buffer_rx_available;
        if (job_active.load() && parsed.status == DeviceStatus::Idle) parsed.status = DeviceStatus::Run;
        if (hold_requested.load() && parsed.status != DeviceStatus::Alarm)
            parsed.status = DeviceStatus::Hold;
        if (parsed != device_state_) {
            status_changed = parsed.status != device_state_.status;
            device_state_ = parsed;
            changed = std::move(parsed);
        }
    }
    // Only the buffer field of this very report tells what the controller holds now (the
    // device state keeps an earlier report's value when a report leaves the field out).
    std::optional<std::int64_t> rx_free;
    if (item.text.find("Bf:") != std::string::npos) rx_free = parsed_rx_free;
    set_last_polled_status(reported, rx_free);
    note_status_report(item.text);

    // The free receive bytes tell what fits only while the controller holds nothing of ours
    // (it is Idle while it dwells, with lines waiting behind the dwell), in any state: a
    // machine still running another host's job when the session connects shows them too. Then
    // they are the truth, below the option report's size too: grblHAL reports a 1024-byte
    // buffer that holds 1023 bytes, and a 1024th is lost. A reading above the stated size is
    // no evidence.
    const std::size_t stated = reported_rx_size_.load();
    if (rx_free && *rx_free > 0 && item.nothing_pending &&
        (stated == 0 || static_cast<std::size_t>(*rx_free) <= stated)) {
        empty_rx_free_.store(static_cast<std::size_t>(*rx_free));
        if (apply_reported_rx_size()) {
            const std::size_t n = flow.rx_buffer_size();
            QR_LOG(Level::Info, T,
                   "Detected RX buffer size {} from Bf: status field (device idle, available == total)",
                   n);
            rx_size_reports_.fetch_add(1);
            QR_LOG(Level::Info, T, "Caching RX buffer size: {} bytes", n);
            events->config_changed("rx_buffer_size", static_cast<std::int64_t>(n));
        }
    }

    if (!changed) return;
    if (status_changed)
        QR_LOG(Level::Debug, T, "Device state changed: {}", display_name(changed->status));
    events->state_changed(*changed);
}

}  // namespace quillrace::grbl
