// The shared background runtime: creation on first use, the worker threads, the interpreter
// thread, the watchdog and the exit hook that stops everything before the interpreter finalises.
#include "python/runtime.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async/task.hpp"
#include "log/log.hpp"
#include "python/bind.hpp"
#include "python/duration_text.hpp"
#include "python/registry.hpp"

namespace quillrace::python {

namespace {

constexpr int kWorkerThreads = 2;
constexpr int kBlockingThreads = 2;
constexpr auto kWatchdogPeriod = std::chrono::seconds(10);
// An attach slower than this means something held the interpreter lock long enough to delay
// device events and future completions: worth a warning. A quick one is only a debug record.
constexpr auto kSlowAttach = std::chrono::milliseconds(500);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
constexpr auto kSectionLimit = std::chrono::seconds(5);

}  // namespace

class Runtime {
public:
    // The workers' context keeps the work a worker posts on that worker (an answer read
    // resumes the job that waits for it there, without waking the other thread); the other
    // worker takes what arrives from outside. So nothing on a worker may wait for the
    // interpreter lock: that work goes to the interpreter thread, which runs its own context.
    Runtime() : context_(1), work_(asio::make_work_guard(context_)),
                blocking_(kBlockingThreads), interpreter_(1),
                interpreter_work_(asio::make_work_guard(interpreter_)) {}

    void start() {
        std::lock_guard lock(threads_mutex_);
        for (int i = 0; i < kWorkerThreads; ++i) start_thread(context_, "quillrace-rt");
        start_thread(interpreter_, "quillrace-py");
    }

    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
    asio::any_io_executor interpreter_executor() { return interpreter_.get_executor(); }
    bool accepting() const { return accepting_.load(std::memory_order_acquire); }
    std::size_t running_tasks() { return async::Task::running_count(context_); }

    // Tears the runtime down cooperatively within `limit`. Called with the interpreter lock
    // held, which is released meanwhile so that a worker waiting for it can finish its handler
    // instead of being left blocked on it when finalisation starts.
    //
    // Every task is aborted and the workers keep running until the tasks have unwound: their
    // guards are released and their wake-ups delivered while every service of the context still
    // works. Only then are the workers stopped. Whatever is still pending after that (a task that
    // did not unwind in time, a handler posted late, a look-up still running in the pool) is left
    // in place, never destroyed: destroying a live coroutine frame under the context's service
    // shutdown runs its guards' destructors, whose wake-ups reach channel operations those
    // services have already removed. The runtime object is never freed for the same reason.
    void shut_down(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        accepting_.store(false, std::memory_order_release);
        async::Task::abort_all(context_);
        bool all_done = false;
        {
            GilRelease unlocked;
            async::Task::wait_all_ended(context_, deadline);
            work_.reset();
            context_.stop();
            blocking_.stop();
            interpreter_work_.reset();
            interpreter_.stop();
            std::unique_lock lock(threads_mutex_);
            all_done = exited_.wait_until(lock, deadline, [this] { return alive_ == 0; });
        }
        std::lock_guard lock(threads_mutex_);
        // Threads still busy are left to end on their own; they check the exit flag before
        // taking the interpreter lock.
        for (std::thread& t : threads_) {
            if (all_done) t.join();
            else t.detach();
        }
        threads_.clear();
    }

private:
    // Called with threads_mutex_ held.
    void start_thread(asio::io_context& context, const char* name) {
        ++alive_;
        threads_.emplace_back([this, &context] { serve(context); });
        pthread_setname_np(threads_.back().native_handle(), name);
    }

    // Runs `context` until it is stopped. Not an asio thread pool: the interpreter thread may
    // be ended by a forced unwind when it takes the interpreter lock during finalisation, and
    // that unwind must not meet a frame that swallows it.
    void serve(asio::io_context& context) {
        struct ExitNotice {
            Runtime* rt;
            ~ExitNotice() {
                std::lock_guard lock(rt->threads_mutex_);
                --rt->alive_;
                rt->exited_.notify_all();
            }
        } notice{this};
        // A handler that throws is a programming fault: report it and keep serving the others.
        // The forced unwind that ends a thread attaching during finalisation must pass through.
        for (;;) {
            try {
                context.run();
                return;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "quillrace: internal fault in a runtime task: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "quillrace: internal fault in a runtime task\n");
            }
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    asio::io_context interpreter_;
    asio::executor_work_guard<asio::io_context::executor_type> interpreter_work_;
    std::atomic<bool> accepting_{true};

    std::mutex threads_mutex_;
    std::condition_variable exited_;
    std::vector<std::thread> threads_;
    int alive_ = 0;
};

asio::any_io_executor RuntimeHandle::executor() const { return runtime_->executor(); }
asio::any_io_executor RuntimeHandle::blocking_executor() const {
    return runtime_->blocking_executor();
}

asio::any_io_executor RuntimeHandle::interpreter_executor() const {
    return runtime_->interpreter_executor();
}
bool RuntimeHandle::accepting() const { return runtime_->accepting(); }

bool RuntimeHandle::spawn(asio::awaitable<void> task) const {
    if (!accepting()) return false;
    async::Task::spawn(executor(), std::move(task));
    return true;
}

std::atomic<bool>& shutdown_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

// ---- watchdog ------------------------------------------------------------------------------------

// Plain handlers rather than a coroutine: the interpreter lock is taken here (see GilGuard).
// The timer runs on the workers, the attachment on the interpreter thread.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
    Watchdog(asio::any_io_executor ex, asio::any_io_executor interpreter)
        : timer(std::move(ex)), interpreter(std::move(interpreter)),
          start(std::chrono::steady_clock::now()) {}

    void arm() {
        timer.expires_after(kWatchdogPeriod);
        timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) asio::post(self->interpreter, [self] { self->tick(); });
        });
    }

    void tick() {
        if (shutdown_requested().load(std::memory_order_acquire)) return;
        auto before = std::chrono::steady_clock::now();
        {
            GilGuard gil;
            if (!gil.held()) return;
            auto now = std::chrono::steady_clock::now();
            auto alive = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
            auto level = now - before >= kSlowAttach ? log::Level::Warn : log::Level::Debug;
            // Logged while attached: the record proves the attachment it reports.
            QR_LOG(level, log::kRuntimeTarget, "[gil-watchdog] alive after {}s (attach took {})",
                   alive, duration_text(now - before));
        }
        arm();
    }

    asio::steady_timer timer;
    asio::any_io_executor interpreter;
    std::chrono::steady_clock::time_point start;
};

// ---- creation and the slot the exit hook empties ---------------------------------------------------

struct Registry {
    std::mutex mutex;
    bool failed = false;
    std::string failure;
    std::atomic<RuntimeHandle*> handle{nullptr};
    Runtime* slot = nullptr;  // emptied by the exit hook
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: detached workers may outlive static teardown
    return *r;
}

}  // namespace

const RuntimeHandle& runtime_handle() {
    Registry& r = registry();
    if (RuntimeHandle* h = r.handle.load(std::memory_order_acquire)) return *h;
    std::lock_guard lock(r.mutex);
    if (RuntimeHandle* h = r.handle.load(std::memory_order_acquire)) return *h;
    if (r.failed) throw std::runtime_error(r.failure);
    Runtime* rt = nullptr;
    try {
        rt = new Runtime;  // never freed: handles and detached workers refer to it until exit
        rt->start();
        auto dog = std::make_shared<Watchdog>(rt->executor(), rt->interpreter_executor());
        asio::post(rt->executor(), [dog] { dog->arm(); });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        r.failed = true;
        r.failure = std::string("building the runtime failed: ") + e.what();
        throw std::runtime_error(r.failure);
    }
    r.slot = rt;
    auto* handle = new RuntimeHandle(*rt);
    r.handle.store(handle, std::memory_order_release);
    return *handle;
}

std::size_t runtime_task_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.slot ? r.slot->running_tasks() : 0;
}

void shutdown_runtime() {
    shutdown_requested().store(true, std::memory_order_release);
    interpreter_exiting().store(true, std::memory_order_release);
    Registry& r = registry();
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(r.mutex);
        rt = std::exchange(r.slot, nullptr);
    }
    if (rt) rt->shut_down(kShutdownLimit);
    // A worker left behind may be inside a section whose Python code let go of the lock (a
    // socket write, a __del__). Finalisation would end it there, unwinding the section without
    // the lock and aborting the process; let it finish first. Only a Python thread keeping the
    // lock for seconds makes this wait at all.
    auto deadline = std::chrono::steady_clock::now() + kSectionLimit;
    while (open_gil_sections().load(std::memory_order_relaxed) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        GilRelease unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gil_sections_closed().store(true, std::memory_order_release);
    // References the stopped tasks queued for release can go now; the lock is held here.
    release_pending();
}

}  // namespace quillrace::python
