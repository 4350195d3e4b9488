// The reader's half of the session: every chunk the device sends is framed by the flow
// controller and turned into state changes, completed commands and events. Lines are handled
// before acknowledgements, so lines a command produced are attached to it before its "ok"
// completes it, even when the "ok" was framed first.
#include <string>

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
    std::vector<ReceivedLine> items = flow.process_incoming(bytes);
    for (const ReceivedLine& item : items)
        if (item.kind == ReceivedLine::Kind::Line) handle_line(item.text);
    for (const ReceivedLine& item : items) {
        if (item.kind == ReceivedLine::Kind::Ok) handle_ok(item);
        else if (item.kind == ReceivedLine::Kind::Error) handle_error(item);
    }
    flow.signal_waiters();
}

asio::awaitable<void> SessionShared::reader_task(transport::ReceiveStream chunks) {
    while (auto chunk = co_await chunks.recv()) {
        dispatch_incoming(std::string_view(reinterpret_cast<const char*>(chunk->data()),
                                           chunk->size()));
    }
}

// The interactive command if there is one, else the queued one. The queued slot's lock is only
// ever taken inside the interactive slot's lock.
CommandPtr SessionShared::current_command() const {
    std::lock_guard a(interactive_m_);
    if (interactive_slot_) return interactive_slot_;
    std::lock_guard b(queued_m_);
    return queued_slot_;
}

void SessionShared::handle_ok(const ReceivedLine& item) {
    response_counter.fetch_add(1);
    if (CommandPtr cmd = current_command(); cmd && !cmd->done.is_complete()) {
        cmd->append("ok");
        events->command_status_changed(ConnectionStatus::Idle, std::nullopt);
        QR_LOG(Level::Debug, T, "Command {} completed with 'ok'", cmd->command);
        cmd->done.complete();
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

void SessionShared::record_device_error(DeviceError error) {
    std::optional<DeviceState> snapshot;
    {
        std::lock_guard lock(state_m_);
        if (!device_state_.error) {
            device_state_.error = std::move(error);
            snapshot = device_state_;
        }
    }
    if (snapshot) events->state_changed(*snapshot);
}

void SessionShared::handle_error(const ReceivedLine& item) {
    response_counter.fetch_add(1);
    const std::string& text = item.text;
    std::string_view code;
    if (auto colon = text.find(':'); colon != std::string::npos) {
        std::string_view rest = std::string_view(text).substr(colon + 1);
        code = trim(rest.substr(0, rest.find(':')));
    }
    record_device_error(parser::error_code_to_device_error(code));
    if (CommandPtr cmd = current_command(); cmd && !cmd->done.is_complete()) {
        cmd->append(text);
        events->command_status_changed(ConnectionStatus::Error, text);
        cmd->done.complete();
    }
    if (job_active.load()) {
        events->command_status_changed(ConnectionStatus::Error, text);
        QR_LOG(Level::Error, T, "GRBL error during job: {}. Halting stream.", text);
        set_job_error(SessionError::device("GRBL error: " + text));
        flow.signal_space();
    }
}

void SessionShared::handle_line(const std::string& text) {
    const bool opens = starts_with(text, "<");
    const bool closes = !text.empty() && text.back() == '>';
    if ((opens && !closes) ||
        (!opens && text.find("Pos:") != std::string::npos && text.find('|') != std::string::npos)) {
        QR_LOG(Level::Debug, T, "Ignoring fragmented status report: {}", text);
        return;
    }
    if (opens) {
        handle_status_report(text);
        control.note_report(text);
        return;
    }

    if (CommandPtr cmd = current_command(); cmd && !cmd->done.is_complete()) cmd->append(text);

    if (text.size() >= 6 && starts_with(text, "ALARM:")) {
        record_device_error(parser::alarm_code_to_device_error(trim(std::string_view(text).substr(6))));
        events->command_status_changed(ConnectionStatus::Error, text);
        if (job_active.load()) {
            QR_LOG(Level::Error, T, "GRBL ALARM during job: {}. Halting stream.", text);
            set_job_error(SessionError::device("GRBL ALARM: " + text));
            flow.signal_space();
        }
    } else if (starts_with(text, "[VER:")) {
        if (auto ver = parser::parse_ver(text))
            QR_LOG(Level::Info, T, "Connected to GRBL version {}", ver->version);
    } else if (starts_with(text, "[OPT:")) {
        if (auto n = parser::parse_opt_info(text)) {
            rx_size_reports_.fetch_add(1);
            QR_LOG(Level::Info, T, "Caching RX buffer size: {} bytes", *n);
            events->config_changed("rx_buffer_size", *n);
            if (config.rx_buffer_size_override <= 0 && *n > 0)
                flow.set_rx_buffer_size(static_cast<std::size_t>(*n));
        }
    } else if (starts_with(text, "Grbl ") || starts_with(text, "GrblHAL ")) {
        control.note_reset();
        device_responded.complete();
        QR_LOG(Level::Debug, T, "Received Grbl welcome message: {}", text);
    } else if (job_active.load()) {
        QR_LOG(Level::Warn, T, "Unexpected device line during job: {}", text);
    } else {
        QR_LOG(Level::Debug, T, "Received informational line: {}", text);
    }
}

void SessionShared::handle_status_report(const std::string& text) {
    device_responded.complete();
    response_counter.fetch_add(1);
    DeviceState parsed;
    {
        std::lock_guard lock(state_m_);
        parsed = parser::parse_state(text, device_state_, report_in_inches.load());
    }
    // Only the buffer field of this very report tells what the controller holds now (the
    // device state keeps an earlier report's value when a report leaves the field out).
    std::optional<std::int64_t> rx_free;
    if (text.find("Bf:") != std::string::npos)
        rx_free = parser::parse_state(text, DeviceState{}, false).buffer_rx_available;
    set_last_polled_status(parsed.status, rx_free);

    if (parsed.buffer_rx_available && parsed.status == DeviceStatus::Idle &&
        config.rx_buffer_size_override <= 0) {
        std::int64_t n = *parsed.buffer_rx_available;
        if (n > 0 && static_cast<std::size_t>(n) != flow.rx_buffer_size()) {
            QR_LOG(Level::Info, T,
                   "Detected RX buffer size {} from Bf: status field (device idle, available == total)",
                   n);
            flow.set_rx_buffer_size(static_cast<std::size_t>(n));
            rx_size_reports_.fetch_add(1);
            QR_LOG(Level::Info, T, "Caching RX buffer size: {} bytes", n);
            events->config_changed("rx_buffer_size", n);
        }
    }

    if (job_active.load() && parsed.status == DeviceStatus::Idle) parsed.status = DeviceStatus::Run;
    if (hold_requested.load() && parsed.status != DeviceStatus::Alarm)
        parsed.status = DeviceStatus::Hold;

    bool status_changed = false;
    {
        std::lock_guard lock(state_m_);
        if (parsed == device_state_) return;
        status_changed = parsed.status != device_state_.status;
        device_state_ = parsed;
    }
    if (status_changed)
        QR_LOG(Level::Debug, T, "Device state changed: {}", display_name(parsed.status));
    events->state_changed(parsed);
}

}  // namespace quillrace::grbl
