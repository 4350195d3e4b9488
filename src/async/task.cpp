// Task: co_spawn on a strand, bound to a cancellation signal emitted on that strand, and the
// registry of live tasks by execution context that teardown uses.
#include "async/task.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace quillrace::async {

struct Task::Shared : std::enable_shared_from_this<Task::Shared> {
    explicit Shared(asio::any_io_executor ex)
        : context(&asio::query(ex, asio::execution::context)),
          strand(asio::make_strand(std::move(ex))) {}
    ~Shared();

    const asio::execution_context* context;
    std::list<Shared*>::iterator entry;  // in the registry, once `listed`
    bool listed = false;
    asio::strand<asio::any_io_executor> strand;
    // Emitted only on the strand: the slot is driven by the task's own strand.
    asio::cancellation_signal cancel;
    std::atomic<bool> abort_requested{false};
    std::atomic<State> state{State::Running};
    std::mutex fault_mutex;
    std::string fault;
    Completion done;
};

// Every task not yet destroyed, with the context it runs on, so that the owner of a context can
// abort them all and wait for them at teardown. A task enters at spawn and leaves when its shared
// state is destroyed, which also covers a frame destroyed without ever completing.
class Task::Registry {
public:
    static Registry& get() {
        static auto* r = new Registry;  // never destroyed: tasks may outlive static destruction
        return *r;
    }

    // Enters `s`; true when its context is being torn down (the task must be aborted at once).
    bool add(Shared* s) {
        std::lock_guard lock(m_);
        s->entry = tasks_.insert(tasks_.end(), s);
        s->listed = true;
        return std::find(aborting_.begin(), aborting_.end(), s->context) != aborting_.end();
    }

    void remove(Shared* s) {
        {
            std::lock_guard lock(m_);
            if (!s->listed) return;
            tasks_.erase(s->entry);
        }
        changed_.notify_all();
    }

    // A task of the registry has completed.
    void ended() {
        {
            // Taken so that a waiter cannot be between its test and its wait right now.
            std::lock_guard lock(m_);
        }
        changed_.notify_all();
    }

    void abort_all(const asio::execution_context* ctx) {
        std::vector<std::shared_ptr<Shared>> live;
        {
            std::lock_guard lock(m_);
            if (std::find(aborting_.begin(), aborting_.end(), ctx) == aborting_.end())
                aborting_.push_back(ctx);
            for (Shared* s : tasks_) {
                if (s->context != ctx) continue;
                // Null when the task is being destroyed right now: nothing left to abort.
                if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
            }
        }
        for (auto& s : live) Task(std::move(s)).abort();
    }

    bool wait_all_ended(const asio::execution_context* ctx, TimePoint deadline) {
        std::unique_lock lock(m_);
        return changed_.wait_until(lock, deadline, [&] {
            return std::none_of(tasks_.begin(), tasks_.end(), [&](const Shared* s) {
                return s->context == ctx && !s->done.is_complete();
            });
        });
    }

    std::size_t running(const asio::execution_context* ctx) {
        std::lock_guard lock(m_);
        auto live = std::count_if(tasks_.begin(), tasks_.end(), [&](const Shared* s) {
            return s->context == ctx && !s->done.is_complete();
        });
        return static_cast<std::size_t>(live);
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::list<Shared*> tasks_;
    std::vector<const asio::execution_context*> aborting_;
};

Task::Shared::~Shared() {
    Registry::get().remove(this);
}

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
    const bool torn_down = Registry::get().add(s.get());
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
                       Registry::get().ended();
                   }));
    if (torn_down) task.abort();
    return task;
}

void Task::abort_all(asio::execution_context& ctx) {
    Registry::get().abort_all(&ctx);
}

bool Task::wait_all_ended(asio::execution_context& ctx, TimePoint deadline) {
    return Registry::get().wait_all_ended(&ctx, deadline);
}

std::size_t Task::running_count(asio::execution_context& ctx) {
    return Registry::get().running(&ctx);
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
