// Keeping a session connected: connect and disconnect, and the connection loop that opens the
// link, starts its reader, handshakes with "?", brings the controller to a known state (a soft
// reset, or a status report proving it empty), queries "$I", reports CONNECTED, polls status,
// and after any failure reports ERROR, then SLEEPING, and tries again.
//
// Why a known state: the line count is the session's picture of the controller's receive
// buffer, and a new link does not mean a new controller. Behind a TCP bridge, a relay or a board
// without auto-reset, the controller keeps running what an earlier link gave it, and its
// acknowledgements arrive on the new link; counted from zero they would let the session write
// past the buffer.
#include "grbl/session/shared.hpp"

#include "async/time.hpp"
#include "grbl/session/cancel.hpp"
#include "grbl/session/control.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr const char* T = kSessionTarget;
constexpr std::size_t kDefaultRxBufferSize = 127;
constexpr std::string_view kGrblName = "Grbl";

// A member coroutine run as a task: the frame keeps the session alive.
template <class F>
asio::awaitable<void> hold(std::shared_ptr<SessionShared> self, F body) {
    co_await body(*self);
}
}  // namespace

asio::awaitable<void> SessionShared::connect() {
    auto serial = co_await connect_lock_.lock();
    // A running job is cancelled first, as by disconnect: a new link must not leave it running
    // on the controller while the count starts again.
    if (job_active.load() || job_task_pending()) (void)co_await cancel(*this, false);
    co_await wait_for_job_task();
    co_await stop_tasks();
    fail_owners(flow.clear(), SessionError::connection("Session reconnected before the command was answered."));
    running.store(true);
    job_active.store(false);
    clear_job_error();

    auto [sender, receiver] = async::make_channel<CommandPtr>();
    {
        std::lock_guard lock(channel_m_);
        channel_ = std::move(sender);  // dropping the old sender closes the old channel
    }
    auto self = shared_from_this();
    {
        std::lock_guard lock(loop_task_m_);
        loop_task_ = async::Task::spawn(
            executor, hold(self, [](SessionShared& s) { return s.connection_loop(); }));
    }
    {
        std::lock_guard lock(queue_task_m_);
        queue_task_ = async::Task::spawn(
            executor, hold(self, [rx = std::make_shared<async::Receiver<CommandPtr>>(
                                      std::move(receiver))](SessionShared& s) {
                return s.command_queue_loop(std::move(*rx));
            }));
    }
}

asio::awaitable<void> SessionShared::disconnect() {
    disconnects_.fetch_add(1);
    connection_signal_.fire();
    auto serial = co_await connect_lock_.lock();
    // A running job is cancelled while the link is still up: the soft reset stops the machine
    // and the safety commands switch the laser or spindle off before the link closes.
    if (job_active.load() || job_task_pending()) (void)co_await cancel(*this, false);
    // A controller left in check mode would only parse the next job: a reset ends the mode
    // (and a check() in progress fails with it).
    if ((control.check_mode().value_or(false) || control.checks_running.load() > 0) &&
        transport->is_connected() && !config.observe) {
        QR_LOG(Level::Info, T, "Ending check mode before the link closes.");
        (void)co_await reset_controller();
    }
    running.store(false);
    co_await wait_for_job_task();
    fail_owners(flow.clear(), SessionError::connection("Session disconnected before the command was answered."));
    clear_job_error();
    co_await stop_tasks();
    set_connection_status(ConnectionStatus::Disconnected);
}

asio::awaitable<Expected<void, SessionError>> SessionShared::wait_connected(
    std::optional<double> timeout) {
    const std::uint64_t disconnects = disconnects_.load();
    const async::TimePoint deadline = timeout ? async::deadline_after(async::to_duration(*timeout))
                                              : async::TimePoint::max();
    const auto disconnected = [] {
        return Unexpected(SessionError::connection("the session was disconnected"));
    };
    // Disconnected by the caller and not connected since: nothing will connect it.
    if (!running.load() && connection_status() == ConnectionStatus::Disconnected)
        co_return disconnected();
    for (;;) {
        auto listener = connection_signal_.listen();
        if (disconnects_.load() != disconnects) co_return disconnected();
        if (connection_status() == ConnectionStatus::Connected)
            co_return Expected<void, SessionError>{};
        if (!co_await listener.wait_until(deadline)) {
            if (connection_status() == ConnectionStatus::Connected)
                co_return Expected<void, SessionError>{};
            co_return Unexpected(SessionError::timeout());
        }
    }
}

asio::awaitable<void> SessionShared::stop_reader() {
    async::Task reader;
    {
        std::lock_guard lock(reader_task_m_);
        reader = reader_task_;
    }
    co_await reader.stop();
    std::lock_guard lock(reader_task_m_);
    reader_task_ = async::Task{};
}

void SessionShared::abandon_queued_commands(const SessionError& error) {
    std::deque<CommandPtr> taken;
    {
        std::lock_guard lock(outstanding_m_);
        taken.swap(outstanding_);
        if (taken_command_) taken.push_back(std::move(taken_command_));
    }
    for (auto& cmd : taken) cmd->fail(error);
}

asio::awaitable<void> SessionShared::stop_tasks() {
    async::Task loop, queue;
    {
        std::lock_guard lock(loop_task_m_);
        loop = std::exchange(loop_task_, async::Task{});
    }
    co_await loop.stop();
    {
        std::lock_guard lock(queue_task_m_);
        queue = std::exchange(queue_task_, async::Task{});
    }
    co_await queue.stop();
    {
        // Queued commands can no longer be taken: close the channel so that new ones fail at
        // once instead of waiting for their time-out.
        std::lock_guard lock(channel_m_);
        channel_ = async::Sender<CommandPtr>{};
    }
    // Nobody will write or answer the commands still queued: their callers learn it now.
    abandon_queued_commands(
        SessionError::connection("Session disconnected before the command was answered."));
    co_await stop_reader();
    co_await transport->disconnect();
}

void SessionShared::report_link_ended() {
    QR_LOG(Level::Error, T, "Connection error: the device's stream has ended.");
    set_connection_status(ConnectionStatus::Error, "connection lost");
}

asio::awaitable<void> SessionShared::connection_loop() {
    QR_LOG(Level::Debug, T, "Entering connection loop.");
    while (running.load()) {
        co_await connection_attempt();
        co_await stop_reader();
        co_await transport->disconnect();
        // Lines written on the link that ended can never be answered on another one: whoever
        // waits for them learns it now, not at a time-out.
        fail_owners(flow.reset_accounting(),
                    SessionError::connection("The link to the controller was lost before the "
                                             "command was answered."));
        if (!running.load()) break;
        QR_LOG(Level::Debug, T, "Connection lost. Reconnecting.");
        set_connection_status(ConnectionStatus::Sleeping);
        co_await async::sleep(config.reconnect_delay);
    }
    QR_LOG(Level::Debug, T, "Leaving connection loop.");
}

// One attempt: open, handshake, connected phase. Returns when the attempt is over. The attempt
// owns the link until the controller is known and "$I" answered: commands and jobs issued
// meanwhile wait.
asio::awaitable<void> SessionShared::connection_attempt() {
    auto owner = co_await link_owner_lock.lock();
    const std::uint64_t resets_at_open = controller_resets.load();
    device_responded.rearm();
    link_ended_.rearm();
    {
        std::lock_guard lock(firmware_m_);
        firmware_.reset();
    }
    // Whatever was counted on a previous link can never be acknowledged on this one, and a
    // soft reset written there is not waited for here.
    flow.clear();
    soft_resets_greeted_.store(soft_resets_written_.load());
    observing_foreign_lines_.store(false);

    auto [sink, chunks] = transport::make_receive_channel();
    link_generation.fetch_add(1);
    if (auto opened = co_await transport->connect(std::move(sink)); !opened) {
        const transport::TransportError& e = opened.error();
        QR_LOG(Level::Error, T, "Connection error: {}", e.display());
        set_connection_status(ConnectionStatus::Error, e.display());
        co_return;
    }
    {
        auto self = shared_from_this();
        auto rx = std::make_shared<transport::ReceiveStream>(std::move(chunks));
        async::Task reader = async::Task::spawn(
            executor, hold(self, [rx](SessionShared& s) { return s.reader_task(std::move(*rx)); }));
        std::lock_guard lock(reader_task_m_);
        std::exchange(reader_task_, std::move(reader)).abort();
    }

    // Handshake: "?" every handshake_poll_interval until the device answers or time runs out.
    const async::TimePoint deadline = async::deadline_after(async::to_duration(config.handshake_timeout));
    for (;;) {
        if (auto w = co_await write_query_byte(); !w) {
            SessionError e = connection_error(w.error());
            QR_LOG(Level::Error, T, "Connection error: {}", e.display());
            set_connection_status(ConnectionStatus::Error, e.display());
            co_return;
        }
        if (co_await device_responded.wait_for(async::to_duration(config.handshake_poll_interval))) break;
        if (link_ended_.is_complete()) {
            report_link_ended();
            co_return;
        }
        if (async::Clock::now() >= deadline) {
            // GRBL halted by a limit alarm answers nothing, not even "?", until a soft reset.
            if (config.may_reset_on_connect() && co_await reset_silent_controller()) break;
            QR_LOG(Level::Warn, T,
                   "No response from device. Port may be a phantom COM port without a connected "
                   "device.");
            set_connection_status(
                ConnectionStatus::Error,
                config.may_reset_on_connect()
                    ? std::string("No response from device")
                    : std::string("No response from device (a controller halted by a limit "
                                  "alarm answers nothing until a soft reset, which this "
                                  "session does not send)"));
            co_return;
        }
    }
    if (!co_await start_from_known_controller(owner, resets_at_open)) co_return;
    co_await connected_phase(std::move(owner));
}

std::optional<parser::FirmwareInfo> SessionShared::firmware() const {
    std::lock_guard lock(firmware_m_);
    return firmware_;
}

asio::awaitable<bool> SessionShared::reset_controller() {
    const std::uint64_t seen = controller_resets.load();
    QR_LOG(Level::Info, T, "Sending Soft Reset (Ctrl-X) to device.");
    if (auto w = co_await write_soft_reset(); !w) {
        SessionError e = connection_error(w.error());
        QR_LOG(Level::Error, T, "Connection error: {}", e.display());
        set_connection_status(ConnectionStatus::Error, e.display());
        co_return false;
    }
    if (!co_await wait_for_reset(seen, async::to_duration(config.command_timeout))) {
        QR_LOG(Level::Warn, T, "The controller did not greet after its soft reset.");
        set_connection_status(ConnectionStatus::Error, "No welcome banner after the soft reset");
        co_return false;
    }
    hold_requested.store(false);
    co_return true;
}

asio::awaitable<bool> SessionShared::start_from_known_controller(
    const async::AsyncMutex::Guard& owner, std::uint64_t resets_at_open) {
    // A job of an earlier link ends by itself once it notices the link is gone (and, if its
    // cancel could not reach the controller, leaves the job to be cancelled here). Jobs issued
    // since wait for this attempt: none of them is registered yet.
    if (job_task_pending()) co_await wait_for_job_task();
    // A job lost with an earlier link may still be running on the controller, laser on: it is
    // cancelled there now, unless the controller proves it has nothing left to run.
    if (const std::uint64_t lost = lost_job_link.load(); lost != 0) {
        const bool proven = co_await poll_status_once() && reported_idle_and_empty(known_rx_capacity());
        std::string message;
        if (proven) {
            message = "The job interrupted by the lost link is not running on the controller "
                      "(Idle, buffers empty); nothing to cancel.";
        } else {
            if (auto c = co_await cancel(*this, true); !c) {
                QR_LOG(Level::Error, T, "Cancelling the job lost with the link failed: {}",
                       c.error().display());
                co_return false;
            }
            message = "The job interrupted by the lost link was cancelled on the controller: "
                      "soft reset and safety commands sent.";
        }
        std::uint64_t handled = lost;  // a job lost since then is the next link's to cancel
        lost_job_link.compare_exchange_strong(handled, 0);
        QR_LOG(Level::Warn, T, "{}", message);
        set_connection_status(ConnectionStatus::Connecting, message);
    }
    // The count was cleared when the link opened; since then only the lines written here (a
    // safety command) are counted, and a banner drops whatever the controller discarded.
    if (controller_resets.load() != resets_at_open) {
        // It greeted on this link (a board that resets when the port opens, the cancel above,
        // or the reset of a silent controller): it holds nothing.
        co_return true;
    }
    if (config.reset_on_connect == ResetOnConnect::Always && !config.observe)
        co_return co_await reset_controller();

    // Look before touching: a controller that proves it holds nothing is left as it is, moving
    // parts, offsets and all.
    for (;;) {
        const std::optional<HeldLines> held = co_await examine_controller();
        if (!transport->is_connected() || link_ended_.is_complete()) co_return false;
        if (!held) {
            const std::string message =
                "The controller answered the handshake but no status query since";
            QR_LOG(Level::Warn, T, "{}", message);
            set_connection_status(ConnectionStatus::Error, message);
            co_return false;
        }
        if (*held != HeldLines::Some) {
            if (last_state_word() != "Check" || config.observe) break;
            // Nothing moves in check mode: a session that writes lines takes the controller out
            // of it (GRBL resets itself on the way out) rather than have its jobs only checked.
            if (auto left = co_await leave_check_mode(*this, owner); !left) co_return false;
            continue;
        }
        const std::string busy =
            fmt::format("the machine is running a job ({})", describe_reported_state());
        if (config.observe) {
            observing_foreign_lines_.store(true);
            const std::string message =
                fmt::format("{}; observing it without writing a line", busy);
            QR_LOG(Level::Info, T, "{}", message);
            set_connection_status(ConnectionStatus::Connecting, message);
            co_return true;
        }
        if (config.reset_on_connect == ResetOnConnect::Never) {
            const std::string message =
                fmt::format("{}; not resetting it, as reset_on_connect is off", busy);
            QR_LOG(Level::Warn, T, "{}", message);
            set_connection_status(ConnectionStatus::Error, message);
            co_return false;
        }
        const std::string message =
            fmt::format("{}; soft-resetting it, as this session will write lines", busy);
        QR_LOG(Level::Warn, T, "{}", message);
        set_connection_status(ConnectionStatus::Connecting, message);
        co_return co_await reset_controller();
    }
    flow.clear();
    co_return true;
}

asio::awaitable<std::optional<SessionShared::HeldLines>> SessionShared::examine_controller() {
    const async::TimePoint deadline =
        async::deadline_after(async::to_duration(config.handshake_timeout));
    std::optional<HeldLines> last;
    std::optional<async::TimePoint> stopped_since;
    for (;;) {
        if (co_await poll_status_once()) {
            last = reported_held_lines(known_rx_capacity());
            if (*last != HeldLines::Unknown) co_return last;
            // Stopped without buffer data: a dwell is Idle too, but lines written behind it by
            // another host keep the machine from staying stopped across a status interval.
            const async::TimePoint now = async::Clock::now();
            if (!stopped_since) stopped_since = now;
            else if (now - *stopped_since >= async::to_duration(config.status_poll_interval))
                co_return last;
        } else {
            stopped_since.reset();
        }
        if (!transport->is_connected() || link_ended_.is_complete()) co_return last;
        // A status interval longer than the handshake time: stopped in every report until then.
        const async::TimePoint now = async::Clock::now();
        if (now >= deadline) co_return last;
        co_await async::sleep_until(std::min(
            deadline, now + async::to_duration(stopped_since ? config.status_poll_interval
                                                             : config.handshake_poll_interval)));
    }
}

asio::awaitable<bool> SessionShared::reset_silent_controller() {
    QR_LOG(Level::Warn, T,
           "No response from device; soft-resetting it, as a controller halted by a limit alarm "
           "answers nothing until it is reset.");
    const std::uint64_t seen = controller_resets.load();
    if (auto w = co_await write_soft_reset(); !w) co_return false;
    if (!co_await wait_for_reset(seen, async::to_duration(config.command_timeout))) co_return false;
    hold_requested.store(false);
    // The banner of a controller that halted on a limit alarm is followed by the alarm lock;
    // the alarm itself (ALARM:1 or ALARM:2) was printed before this link opened.
    (void)co_await poll_status_once();
    const std::string state = last_state_word();
    const std::string message = fmt::format(
        "The controller answered nothing until a soft reset (GRBL waits so after a limit "
        "alarm); it reports {} now{}",
        state.empty() ? std::string("no state") : state,
        state == "Alarm" ? ": unlock it ($X) or home it ($H) once the machine is clear" : "");
    QR_LOG(Level::Warn, T, "{}", message);
    set_connection_status(ConnectionStatus::Connecting, message);
    co_return true;
}

asio::awaitable<void> SessionShared::connected_phase(async::AsyncMutex::Guard owner) {
    QR_LOG(Level::Info, T, "Connection established successfully.");
    if (auto size = config.override_size()) {
        QR_LOG(Level::Info, T, "Applying RX buffer size override: {} bytes", *size);
        flow.set_rx_buffer_size(*size);
    } else if (config.cached_rx_buffer_size) {
        QR_LOG(Level::Info, T, "Applying cached RX buffer size: {} bytes",
               *config.cached_rx_buffer_size);
        flow.set_rx_buffer_size(*config.cached_rx_buffer_size);
    }

    const std::uint64_t reports_before = rx_size_reports_.load();
    std::optional<parser::FirmwareInfo> firmware;
    if (observing_foreign_lines_.load()) {
        // "$I" behind another host's lines would be answered with theirs.
    } else if (auto info = co_await execute_interactive_command("$I", std::nullopt, nullptr, &owner);
               !info) {
        QR_LOG(Level::Warn, T, "Failed to retrieve build info: {}", info.error().display());
    } else {
        firmware = parser::parse_firmware(*info);
    }
    if (firmware) {
        if (firmware->name == kGrblName)
            QR_LOG(Level::Info, T, "Connected to GRBL version {}", firmware->version);
        else
            QR_LOG(Level::Info, T, "Connected to {} version {}", firmware->name, firmware->version);
    }
    {
        std::lock_guard lock(firmware_m_);
        firmware_ = std::move(firmware);
    }
    // What an empty buffer reports free is what fits (grblHAL states one byte more than its
    // buffer holds). A report that crossed the build-info query on the wire was made with the
    // query in the buffer: ask once more before a job can start at the stated size.
    if (!config.override_size() && reported_rx_size_.load() > 0 && empty_rx_free_.load() == 0 &&
        last_polled_rx_free())
        (void)co_await poll_status_once();
    owner.unlock();
    if (!config.override_size() && !config.cached_rx_buffer_size &&
        rx_size_reports_.load() == reports_before && !observing_foreign_lines_.load())
        QR_LOG(Level::Warn, T, "Device did not report RX buffer size via $I. Using default {} bytes.",
               kDefaultRxBufferSize);
    if (link_ended_.is_complete()) {
        report_link_ended();
        co_return;
    }
    set_connection_status(ConnectionStatus::Connected);

    for (;;) {
        if (!transport->is_connected() || !running.load()) co_return;
        if (!config.poll_status_while_running && job_active.load()) {
            if (co_await link_ended_.wait_for(async::to_duration(config.status_poll_interval))) {
                report_link_ended();
                co_return;
            }
            continue;
        }
        const std::uint64_t before = response_counter.load();
        // A query still in flight (someone else's) will bring a report anyway.
        if (co_await take_query_turn(false)) {
            if (auto w = co_await write_query_byte(); !w) {
                QR_LOG(Level::Warn, T, "Connection lost while sending poll: {}",
                       connection_error(w.error()).display());
                co_return;
            }
        }
        if (co_await link_ended_.wait_for(async::to_duration(config.status_poll_interval))) {
            report_link_ended();
            co_return;
        }
        if (!running.load() || !transport->is_connected()) co_return;
        if (connection_status() == ConnectionStatus::Error && response_counter.load() != before) {
            QR_LOG(Level::Info, T,
                   "Device responded after connection error; recovering connection status.");
            set_connection_status(ConnectionStatus::Connected);
        }
    }
}

}  // namespace quillrace::grbl
