// Keeping a session connected: connect and disconnect, and the connection loop that opens the
// link, starts its reader, handshakes with "?", queries "$I", reports CONNECTED, polls status,
// and after any failure reports ERROR, then SLEEPING, and tries again.
#include "grbl/session/shared.hpp"

#include "async/time.hpp"
#include "grbl/session/cancel.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr const char* T = kSessionTarget;
constexpr std::size_t kDefaultRxBufferSize = 127;

// A member coroutine run as a task: the frame keeps the session alive.
template <class F>
asio::awaitable<void> hold(std::shared_ptr<SessionShared> self, F body) {
    co_await body(*self);
}
}  // namespace

asio::awaitable<void> SessionShared::connect() {
    auto serial = co_await connect_lock_.lock();
    co_await stop_tasks();
    running.store(true);
    job_active.store(false);
    clear_job_error();
    flow.clear();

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
    running.store(false);
    co_await wait_for_job_task();
    flow.clear();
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
        if (!running.load()) break;
        QR_LOG(Level::Debug, T, "Connection lost. Reconnecting.");
        set_connection_status(ConnectionStatus::Sleeping);
        co_await async::sleep(config.reconnect_delay);
    }
    QR_LOG(Level::Debug, T, "Leaving connection loop.");
}

// One attempt: open, handshake, connected phase. Returns when the attempt is over.
asio::awaitable<void> SessionShared::connection_attempt() {
    device_responded.rearm();
    link_ended_.rearm();
    // Whatever was counted on a previous link can never be acknowledged on this one.
    flow.clear();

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
        if (auto w = co_await write_status_query(); !w) {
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
            QR_LOG(Level::Warn, T,
                   "No response from device. Port may be a phantom COM port without a connected "
                   "device.");
            set_connection_status(ConnectionStatus::Error, "No response from device");
            co_return;
        }
    }
    co_await connected_phase();
}

asio::awaitable<void> SessionShared::connected_phase() {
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
    if (auto info = co_await execute_interactive_command("$I"); !info)
        QR_LOG(Level::Warn, T, "Failed to retrieve build info: {}", info.error().display());
    if (!config.override_size() && !config.cached_rx_buffer_size &&
        rx_size_reports_.load() == reports_before)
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
        if (auto w = co_await write_status_query(); !w) {
            QR_LOG(Level::Warn, T, "Connection lost while sending poll: {}",
                   connection_error(w.error()).display());
            co_return;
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
