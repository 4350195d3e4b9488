// Task: co_spawn on a strand, bound to a cancellation signal emitted on that strand.
#include "async/task.hpp"

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace quillrace::async {

struct Task::Shared {
    explicit Shared(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

    asio::strand<asio::any_io_executor> strand;
    // Emitted only on the strand: the slot is driven by the task's own strand.
    asio::cancellation_signal cancel;
    std::atomic<bool> abort_requested{false};
    std::atomic<State> state{State::Running};
    std::mutex fault_mutex;
    std::string fault;
    Completion done;
};

namespace {

// How a task ended, from the exception its body let escape (none: it returned).
Task::State classify(std::exception_ptr e, bool abort_requested, std::string& fault) {
    if (!e) return Task::State::Completed;
    try {
        std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& err) {
        // Several branches of a race failed together (an abort ends all of them).
        return classify(err.first_exception(), abort_requested, fault);
    } catch (const std::system_error& err) {
        if (abort_requested && err.code() == asio::error::operation_aborted)
            return Task::State::Aborted;
        fault = err.what();
    } catch (const std::exception& err) {
        fault = err.what();
    } catch (...) {
        fault = "unknown fault";
    }
    return Task::State::Failed;
}

}  // namespace

Task Task::spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
    Task task;
    task.shared_ = std::make_shared<Shared>(std::move(ex));
    auto s = task.shared_;
    asio::co_spawn(s->strand, std::move(body),
                   asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e) {
                       std::string fault;
                       State outcome = classify(e, s->abort_requested.load(), fault);
                       {
                           std::lock_guard lock(s->fault_mutex);
                           s->fault = std::move(fault);
                       }
                       s->state.store(outcome);
                       s->done.complete();
                   }));
    return task;
}

void Task::abort() const {
    if (!shared_ || shared_->abort_requested.exchange(true)) return;
    // Emitted on the task's strand, so it never races with the task installing its handlers.
    asio::post(shared_->strand, [s = shared_] {
        if (!s->done.is_complete()) s->cancel.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<void> Task::join() const {
    if (shared_) co_await shared_->done.wait();
}

asio::awaitable<bool> Task::join_for(Duration d) const {
    if (!shared_) co_return true;
    co_return co_await shared_->done.wait_for(d);
}

asio::awaitable<void> Task::stop() const {
    abort();
    co_await join();
}

bool Task::running_here() const {
    return shared_ && shared_->strand.running_in_this_thread();
}

bool Task::finished() const {
    return !shared_ || shared_->done.is_complete();
}

Task::State Task::state() const {
    return shared_ ? shared_->state.load() : State::Completed;
}

std::string Task::fault() const {
    if (!shared_) return {};
    std::lock_guard lock(shared_->fault_mutex);
    return shared_->fault;
}

}  // namespace quillrace::async
