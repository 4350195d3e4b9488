// Single commands: the queued path (one background loop writes them one at a time, between job
// lines) and the interactive path (the caller holds the transport lock from the drain to the
// answer), plus the two low-level writers: a counted command line and an uncounted realtime
// write.
#include "grbl/session/shared.hpp"

#include <algorithm>

#include "async/time.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr const char* T = kSessionTarget;

// A command goes out as exactly one line: GRBL ends a line at LF and at CR alike, so a line
// break inside it would earn two answers for one counted entry and the accounting would drift.
std::optional<SessionError> check_single_line(const std::string& command) {
    if (command.find_first_of("\r\n") == std::string::npos) return std::nullopt;
    return SessionError::other("command must be a single line (it contains a line break)");
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Makes a command current for as long as it lives. A task aborted while its command is current
// (the connection loop stopped during "$I", say) unwinds through the destructor, so no stale
// command is left for the reader to attach later answers to.
class CurrentCommand {
public:
    using Setter = void (SessionShared::*)(CommandPtr);
    CurrentCommand(SessionShared& s, Setter set, CommandPtr cmd) : s_(s), set_(set) {
        (s_.*set_)(std::move(cmd));
    }
    CurrentCommand(const CurrentCommand&) = delete;
    CurrentCommand& operator=(const CurrentCommand&) = delete;
    ~CurrentCommand() { release(); }
    void release() {
        if (set_) (s_.*std::exchange(set_, nullptr))(nullptr);
    }

private:
    SessionShared& s_;
    Setter set_;
};
}  // namespace

void SessionShared::set_interactive_command(CommandPtr cmd) {
    CommandPtr old;
    std::lock_guard lock(interactive_m_);
    old = std::exchange(interactive_slot_, std::move(cmd));
}

void SessionShared::set_queued_command(CommandPtr cmd) {
    CommandPtr old;
    // The queued slot's lock is only ever taken inside the interactive slot's lock.
    std::lock_guard a(interactive_m_);
    std::lock_guard b(queued_m_);
    old = std::exchange(queued_slot_, std::move(cmd));
}

asio::awaitable<Expected<Lines, SessionError>> SessionShared::execute_command(std::string command) {
    if (auto bad = check_single_line(command)) co_return Unexpected(*bad);
    if (!job_active.load() && !job_task_pending()) cancel_requested.store(false);

    auto cmd = std::make_shared<CommandResponse>(std::move(command));
    {
        std::lock_guard lock(outstanding_m_);
        outstanding_.push_back(cmd);
    }
    bool sent = false;
    {
        std::lock_guard lock(channel_m_);
        sent = channel_.send(cmd);
    }
    auto forget = [&] {
        std::lock_guard lock(outstanding_m_);
        std::erase(outstanding_, cmd);
    };
    if (!sent) {
        forget();
        co_return Unexpected(SessionError::connection("command queue unavailable"));
    }
    if (co_await cmd->done.wait_for(async::to_duration(config.command_timeout))) co_return cmd->lines();
    // Abandoned: completing it also releases the queue loop if it is waiting for this one.
    cmd->done.complete();
    forget();
    co_return Unexpected(SessionError::timeout());
}

asio::awaitable<void> SessionShared::command_queue_loop(async::Receiver<CommandPtr> commands) {
    QR_LOG(Level::Debug, T, "Entering command queue loop.");
    while (running.load()) {
        std::optional<CommandPtr> next = co_await commands.recv();
        if (!next) break;
        CommandPtr cmd = std::move(*next);
        {
            std::lock_guard lock(outstanding_m_);
            std::erase(outstanding_, cmd);
        }
        if (cmd->withdrawn.load()) continue;
        if (!transport->is_connected() || cancel_requested.load()) {
            QR_LOG(Level::Warn, T,
                   "Cannot process command: transport not connected or job is cancelled. "
                   "Dropping command.");
            cmd->done.complete();
            continue;
        }
        CurrentCommand current(*this, &SessionShared::set_queued_command, cmd);
        Expected<void, SessionError> written = Unexpected(
            SessionError::connection("Serial transport disconnected during command."));
        {
            auto guard = co_await transport_lock.lock();
            if (transport->is_connected()) written = co_await write_command_line(cmd->command + "\n");
        }
        if (written) {
            co_await cmd->done.wait();
        } else {
            QR_LOG(Level::Error, T, "Connection error during command: {}",
                   written.error().display());
            set_connection_status(ConnectionStatus::Error, written.error().display());
        }
        current.release();
        co_await async::sleep(std::chrono::milliseconds(100));
    }
    QR_LOG(Level::Debug, T, "Leaving command queue loop.");
}

asio::awaitable<Expected<Lines, SessionError>> SessionShared::execute_interactive_command(
    std::string command) {
    if (auto bad = check_single_line(command)) co_return Unexpected(*bad);
    if (!transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));

    auto cmd = std::make_shared<CommandResponse>(std::move(command));
    auto guard = co_await transport_lock.lock();

    // Everything sent before must be answered first, so that no earlier answer is taken for
    // this command's. The wait is bounded (see drain_before_interactive) so that a lost
    // acknowledgement cannot keep the lock, and with it every writer, held for ever.
    if (auto drained = co_await drain_before_interactive(); !drained)
        co_return Unexpected(drained.error());

    CurrentCommand current(*this, &SessionShared::set_interactive_command, cmd);
    if (auto w = co_await write_command_line(cmd->command + "\n"); !w) {
        current.release();
        co_return Unexpected(w.error());
    }
    const bool answered = co_await cmd->done.wait_for(async::to_duration(config.command_timeout));
    current.release();
    guard.unlock();
    if (answered) co_return cmd->lines();
    co_return Unexpected(SessionError::timeout());
}

// Waits at most `command_timeout` for every pending line to be acknowledged. When the time runs
// out outside a job, what is still pending can only be stale (a line lost on the way, or the
// late answer of an abandoned command): the accounting is reset and the command goes ahead.
// During a job the pending lines are the job's own and may be slow moves, so the accounting is
// left alone and the command fails with a time-out instead.
asio::awaitable<Expected<void, SessionError>> SessionShared::drain_before_interactive() {
    std::optional<async::Duration> limit = async::to_duration(config.command_timeout);
    const DrainResult drained = co_await flow.wait_for_drain(limit);
    if (drained == DrainResult::Drained) co_return Expected<void, SessionError>{};
    if (job_active.load() || job_task_pending()) co_return Unexpected(SessionError::timeout());
    QR_LOG(Level::Warn, T,
           "Pending acknowledgements did not arrive within the command time-out; discarding {} "
           "stale entries.",
           flow.pending_snapshot().size());
    flow.reset_accounting();
    co_return Expected<void, SessionError>{};
}

void SessionShared::clear_command_queue() {
    std::deque<CommandPtr> taken;
    {
        std::lock_guard lock(outstanding_m_);
        taken.swap(outstanding_);
    }
    for (auto& cmd : taken) cmd->done.complete();
}

std::size_t SessionShared::drop_queued_commands(
    const std::function<bool(const CommandResponse&)>& drop) {
    std::vector<CommandPtr> taken;
    {
        std::lock_guard lock(outstanding_m_);
        auto keep = std::stable_partition(outstanding_.begin(), outstanding_.end(),
                                          [&](const CommandPtr& c) { return !drop(*c); });
        for (auto it = keep; it != outstanding_.end(); ++it) {
            (*it)->withdrawn.store(true);
            taken.push_back(*it);
        }
        outstanding_.erase(keep, outstanding_.end());
    }
    for (auto& cmd : taken) cmd->done.complete();
    return taken.size();
}

asio::awaitable<Expected<void, SessionError>> SessionShared::write_command_line(std::string line) {
    // After at most one second the line goes out whether or not it fits: a line longer than
    // the receive buffer would otherwise never be sent.
    (void)co_await flow.wait_for_space(line.size(), std::chrono::seconds(1));
    flow.register_sent(std::string(trim_end(line)), line.size(), std::nullopt);
    if (auto w = co_await transport->write(as_bytes(line)); !w)
        co_return Unexpected(connection_error(w.error()));
    co_return Expected<void, SessionError>{};
}

asio::awaitable<Expected<void, SessionError>> SessionShared::send_realtime(std::string bytes,
                                                                           bool line_feed) {
    if (!transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));
    std::string data = bytes;
    if (line_feed) data.push_back('\n');
    QR_LOG(Level::Debug, T, "Sending realtime command: {}", bytes);
    if (auto w = co_await transport->write(as_bytes(data)); !w)
        co_return Unexpected(connection_error(w.error()));
    co_return Expected<void, SessionError>{};
}

}  // namespace quillrace::grbl
