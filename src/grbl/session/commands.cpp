// Single commands: the queued path (one background loop writes them one at a time, between job
// lines) and the interactive path (the caller holds the transport lock from the drain to the
// answer), plus the two low-level writers: a counted command line and an uncounted realtime
// write. A command's answer is whatever the reader attributes to its line (see dispatch.cpp); a
// line is written only when it fits into the controller's receive buffer. A command is written
// as prepare_command makes it: comments stripped as in a job's lines, and refused before
// anything is written when it would end early or act as a realtime command.
#include "grbl/session/shared.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "async/time.hpp"
#include "grbl/session/sendable.hpp"
#include "log/log.hpp"

namespace quillrace::grbl {

namespace {
using log::Level;
constexpr const char* T = kSessionTarget;

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Makes giving `cmd` up withdraw it: the queue loop skips it, a writer waiting for room does not
// write it, and an answer to a line already written is dropped.
void withdraw_on_stop(const StopPtr& stop, const CommandPtr& cmd) {
    if (!stop) return;
    stop->on_stop([weak = std::weak_ptr<CommandResponse>(cmd)] {
        if (auto c = weak.lock()) {
            c->withdrawn.store(true);
            c->abandon();
        }
    });
}

// Waits for the command to end until `deadline`. A command still unanswered then is abandoned:
// its line, if it was written, stays counted until its late answer arrives, and that answer is
// dropped. One that ended just as the time ran out keeps its outcome.
asio::awaitable<Expected<Lines, SessionError>> await_outcome(const CommandPtr& cmd,
                                                             async::TimePoint deadline) {
    // (Awaited in a statement of its own: GCC 12 miscompiles co_await inside `&&`.)
    const bool ended = co_await cmd->done.wait_until(deadline);
    if (!ended && cmd->abandon()) co_return Unexpected(SessionError::timeout());
    co_return cmd->outcome();
}

// A queued command that a cancel (or a failed job's cancel) took off the queue unwritten.
SessionError dropped_by_cancel(const std::string& command) {
    return SessionError::other(
        fmt::format("'{}' was not written: the cancel in progress dropped it", command));
}

// The same for a queued command, whose time starts when the queue loop takes the link for it.
asio::awaitable<Expected<Lines, SessionError>> await_queued_outcome(const CommandPtr& cmd) {
    co_await cmd->started.wait();
    co_return co_await await_outcome(cmd, cmd->deadline.load());
}
}  // namespace

asio::awaitable<Expected<Lines, SessionError>> SessionShared::execute_command(
    std::string command, std::optional<double> answer_timeout, StopPtr stop) {
    auto line = prepare_command(command, "command", flow.rx_buffer_size());
    if (!line) co_return Unexpected(line.error());

    auto cmd = std::make_shared<CommandResponse>(std::move(*line));
    withdraw_on_stop(stop, cmd);
    // Its time starts when the queue loop takes the link for it (see command_queue_loop).
    cmd->timeout = async::to_duration(answer_timeout.value_or(config.command_timeout));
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
    auto outcome = co_await await_queued_outcome(cmd);
    forget();
    co_return outcome;
}

asio::awaitable<void> SessionShared::command_queue_loop(async::Receiver<CommandPtr> commands) {
    QR_LOG(Level::Debug, T, "Entering command queue loop.");
    while (running.load()) {
        std::optional<CommandPtr> next = co_await commands.recv();
        if (!next) break;
        CommandPtr cmd = std::move(*next);
        // Taken from the queue, it stays the queue loop's until answered, so that a disconnect
        // meanwhile fails it at once.
        {
            std::lock_guard lock(outstanding_m_);
            std::erase(outstanding_, cmd);
            taken_command_ = cmd;
        }
        auto finished = [&] {
            std::lock_guard lock(outstanding_m_);
            taken_command_.reset();
        };
        if (cmd->withdrawn.load() || cmd->done.is_complete()) {
            finished();
            continue;
        }
        if (!transport->is_connected() || cancel_in_progress()) {
            finished();
            QR_LOG(Level::Warn, T,
                   "Cannot process command: transport not connected or job is cancelled. "
                   "Dropping command.");
            cmd->fail(cancel_in_progress() ? dropped_by_cancel(cmd->command)
                                           : SessionError::connection("Serial transport not connected"));
            continue;
        }
        Expected<void, SessionError> written = Unexpected(
            SessionError::connection("Serial transport disconnected during command."));
        bool given_up = false;
        {
            auto guard = co_await lock_for_lines(nullptr);
            const async::TimePoint deadline = async::deadline_after(cmd->timeout);
            cmd->deadline.store(deadline);
            cmd->started.complete();
            given_up = cmd->done.is_complete();  // its waiter gave up meanwhile
            if (!given_up && transport->is_connected())
                written = co_await write_command_line(cmd->command + "\n", cmd, deadline);
        }
        if (written) {
            co_await cmd->done.wait();
        } else if (!given_up) {
            if (written.error().kind == SessionError::Kind::Connection) {
                QR_LOG(Level::Error, T, "Connection error during command: {}",
                       written.error().display());
                set_connection_status(ConnectionStatus::Error, written.error().display());
            }
            cmd->fail(written.error());
        }
        finished();
        co_await async::sleep(std::chrono::milliseconds(100));
    }
    QR_LOG(Level::Debug, T, "Leaving command queue loop.");
}

asio::awaitable<Expected<Lines, SessionError>> SessionShared::execute_interactive_command(
    std::string command, std::optional<double> answer_timeout, StopPtr stop,
    const async::AsyncMutex::Guard* owner) {
    auto line = prepare_command(command, "command", flow.rx_buffer_size());
    if (!line) co_return Unexpected(line.error());
    if (!transport->is_connected())
        co_return Unexpected(SessionError::connection("Serial transport not connected"));

    auto cmd = std::make_shared<CommandResponse>(std::move(*line));
    withdraw_on_stop(stop, cmd);
    auto guard = co_await lock_for_lines(owner);

    // Everything sent before must be answered first, so that nothing else is in the controller
    // while this command runs. The wait is bounded so that an answer that never comes cannot
    // keep the lock, and with it every writer, held for ever.
    if (auto drained = co_await drain_before_interactive(cmd->command); !drained)
        co_return Unexpected(drained.error());
    if (cmd->withdrawn.load()) co_return Unexpected(SessionError::timeout());

    const async::TimePoint room_by = async::deadline_after(async::to_duration(config.command_timeout));
    if (auto w = co_await write_command_line(cmd->command + "\n", cmd, room_by); !w)
        co_return Unexpected(w.error());
    co_return co_await await_outcome(
        cmd, async::deadline_after(
                 async::to_duration(answer_timeout.value_or(config.command_timeout))));
}

// Waits at most `command_timeout` for every pending line to be answered. What is still pending
// then is still in the controller as far as anyone knows (a slow dwell, a command that outlived
// its own time-out), so it stays counted and the command is not sent.
asio::awaitable<Expected<void, SessionError>> SessionShared::drain_before_interactive(
    const std::string& command) {
    const DrainResult drained =
        co_await flow.wait_for_drain(async::to_duration(config.command_timeout));
    if (drained == DrainResult::Drained) co_return Expected<void, SessionError>{};
    QR_LOG(Level::Warn, T,
           "Earlier lines still unanswered after the command time-out ({} pending); '{}' was not "
           "sent.",
           flow.pending_count(), command);
    co_return Unexpected(SessionError::timeout());
}

void SessionShared::clear_command_queue() {
    std::deque<CommandPtr> taken;
    {
        std::lock_guard lock(outstanding_m_);
        taken.swap(outstanding_);
    }
    // Their waiters are still there: they learn that nothing was written.
    for (auto& cmd : taken) cmd->fail(dropped_by_cancel(cmd->command));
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
    for (auto& cmd : taken) cmd->abandon();
    return taken.size();
}

asio::awaitable<Expected<void, SessionError>> SessionShared::write_command_line(
    std::string line, CommandPtr owner, async::TimePoint deadline) {
    if (auto refused = refuse_observed_line(line)) co_return Unexpected(std::move(*refused));
    co_await reset_settled();
    const std::size_t capacity = flow.rx_buffer_size();
    if (line.size() > capacity)
        co_return Unexpected(SessionError::other(fmt::format(
            "'{}' is {} bytes long with its line end and cannot fit the controller's {}-byte "
            "receive buffer",
            trim_end(line), line.size(), capacity)));
    const async::TimePoint now = async::Clock::now();
    const async::Duration room_wait = deadline > now ? deadline - now : async::Duration::zero();
    if (co_await flow.wait_for_space(line.size(), room_wait) == SpaceResult::TimedOut)
        co_return Unexpected(SessionError::timeout());
    // Given up while it waited for room: it is not written at all.
    if (owner && owner->done.is_complete()) co_return Unexpected(SessionError::timeout());
    flow.register_sent(trim_end(line), line.size(), std::nullopt, std::move(owner));
    if (auto w = co_await transport->write(as_bytes(line)); !w)
        co_return Unexpected(connection_error(w.error()));
    co_return Expected<void, SessionError>{};
}

asio::awaitable<Expected<void, SessionError>> SessionShared::send_realtime(std::string bytes,
                                                                           bool line_feed) {
    if (auto refused = refuse_if_observing("write realtime commands"))
        co_return Unexpected(std::move(*refused));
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
