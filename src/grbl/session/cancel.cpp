// Cancel and feed hold.
#include "grbl/session/cancel.hpp"

#include <string>
#include <vector>

#include "async/time.hpp"
#include "grbl/session/recovery.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr auto T = log::kSessionTarget;

constexpr std::uint8_t kSoftReset = 0x18;
}  // namespace

asio::awaitable<Expected<void, SessionError>> cancel(SessionShared& s, bool emergency) {
    QR_LOG(Level::Debug, T, "Cancel command initiated.");
    const bool was_active = s.job_active.load();
    s.cancel_requested.store(true);
    s.job_active.store(false);
    s.flow.signal_space();

    if (!s.transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));

    QR_LOG(Level::Info, T, "Sending Soft Reset (Ctrl-X) to device.");
    static const std::uint8_t reset[] = {kSoftReset};
    if (auto w = co_await s.transport->write(reset); !w)
        co_return Unexpected(SessionShared::connection_error(w.error()));

    co_await s.wait_for_job_task();

    s.clear_command_queue();
    QR_LOG(Level::Debug, T, "Command queue cleared after cancel.");
    s.flow.clear();
    QR_LOG(Level::Debug, T, "Streaming queue cleared after cancel.");

    const Dialect dialect = s.dialect();
    std::vector<std::string> safety = dialect.safety_off_commands;
    if (emergency && dialect.emergency_stop) safety.push_back(*dialect.emergency_stop);
    if (!safety.empty() && s.transport->is_connected()) {
        co_await async::sleep(s.config.safety_shutdown_delay);
        for (const std::string& command : safety) {
            if (!s.transport->is_connected()) break;
            if (auto r = co_await send_with_flow_control(s, command + "\n"); !r)
                QR_LOG(Level::Warn, T, "Safety command '{}' failed: {}", command,
                       r.error().display());
        }
    }

    if (was_active) s.events->job_finished();
    co_return Expected<void, SessionError>{};
}

asio::awaitable<Expected<void, SessionError>> set_hold(SessionShared& s, bool hold) {
    s.hold_requested.store(hold);
    // A cancel left over from an earlier job would otherwise keep the command queue refusing
    // commands.
    if (!s.job_active.load() && !s.job_task_pending()) s.cancel_requested.store(false);

    if (auto w = co_await s.send_realtime(hold ? "!" : "~", false); !w)
        co_return Unexpected(w.error());

    const DeviceStatus target = hold                    ? DeviceStatus::Hold
                                : s.job_active.load() ? DeviceStatus::Run
                                                      : DeviceStatus::Idle;
    std::optional<DeviceState> changed = s.with_state([&](DeviceState& st) {
        std::optional<DeviceState> snapshot;
        if (st.status != target) {
            st.status = target;
            snapshot = st;
        }
        return snapshot;
    });
    if (changed) s.events->state_changed(*changed);
    co_return Expected<void, SessionError>{};
}

}  // namespace quillrace::grbl
