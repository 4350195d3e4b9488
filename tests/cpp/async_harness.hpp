// Test harness for coroutine tests: runs a body as a task on its own two-thread io_context under
// a watchdog, so a hang fails the test instead of blocking the suite.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/task.hpp"

namespace quillrace::testing {

using Body = std::function<asio::awaitable<void>(asio::any_io_executor)>;

// Runs `body` to its end on two threads. Fails the test when it has not ended within `limit`
// (the task is then aborted) or when it ended with a fault.
inline void run_async(Body body, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    asio::io_context ctx;
    auto ex = ctx.get_executor();
    async::Task task = async::Task::spawn(ex, body(ex));
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pump = [&] {
        while (!task.finished() && std::chrono::steady_clock::now() < deadline)
            ctx.run_for(std::chrono::milliseconds(20));
    };
    std::thread second(pump);
    pump();
    second.join();
    if (!task.finished()) {
        ADD_FAILURE() << "test body did not finish within " << limit.count() << " ms";
        task.abort();
        ctx.run_for(std::chrono::milliseconds(200));
    }
    ctx.stop();
    if (task.state() == async::Task::State::Failed) ADD_FAILURE() << "test body failed: " << task.fault();
}

}  // namespace quillrace::testing
