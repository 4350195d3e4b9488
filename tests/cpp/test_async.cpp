// The task building blocks: signal, completion, mutex, task abort, time-outs and the channel.
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/channel.hpp"
#include "async/completion.hpp"
#include "async/mutex.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async_harness.hpp"

using namespace quillrace::async;
using quillrace::testing::run_async;
using namespace std::chrono_literals;

// Coroutine lambdas below take what they use as parameters, never as captures: a capture lives
// in the closure object, which is gone once the coroutine first suspends.

namespace {

// Waits (by yielding) until `cond` holds; the harness watchdog bounds it.
template <class F>
asio::awaitable<void> until(F cond) {
    while (!cond()) co_await sleep(1ms);
}

}  // namespace

// to_duration maps NaN, negative and zero seconds to zero, and 0.25 to exactly 250 ms in Duration
// units. Infinity becomes something beyond a year.
TEST(Time, SecondsToDuration) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_duration(nan), Duration::zero());
    EXPECT_EQ(to_duration(-1.5), Duration::zero());
    EXPECT_EQ(to_duration(0.0), Duration::zero());
    EXPECT_EQ(to_duration(0.25), std::chrono::duration_cast<Duration>(250ms));
    EXPECT_GT(to_duration(inf), std::chrono::duration_cast<Duration>(24h * 365));
    // If deadline_after overflowed when adding the huge infinite duration, the deadline would wrap
    // into the past and this check would fail.
    EXPECT_GT(deadline_after(to_duration(inf)), Clock::now());  // no overflow
}

// NaN and negative seconds must end waits at once. A sleep returns straight away, and wait_for
// with the resulting zero duration reports false on a Completion never completed and a Signal
// never fired. If any of these blocked, the harness limit would fail the test.
TEST(Time, NanAndNegativeWaitsEndAtOnce) {
    run_async([](auto) -> asio::awaitable<void> {
        co_await sleep(std::nan(""));
        co_await sleep(-3.0);
        Completion never;
        EXPECT_FALSE(co_await never.wait_for(to_duration(std::nan(""))));
        Signal quiet;
        auto l = quiet.listen();
        EXPECT_FALSE(co_await l.wait_for(to_duration(-1.0)));
    });
}

// with_timeout tells which side won. Here the result carries 7 when the awaitable ends first,
// tests false when the timer wins (never.wait after 20 ms), and true when a 1 ms sleep beats 5 s.
TEST(Time, WithTimeoutTakesWhicheverComesFirst) {
    run_async([](auto) -> asio::awaitable<void> {
        auto quick = []() -> asio::awaitable<int> { co_return 7; };
        auto r = co_await with_timeout(quick(), 5s);
        EXPECT_EQ(r, std::optional<int>(7));

        Completion never;
        EXPECT_FALSE(co_await with_timeout(never.wait(), 20ms));
        EXPECT_TRUE(co_await with_timeout(sleep(1ms), 5s));
    });
}

// A Signal keeps at most one pending wake-up. Two fires with no listener leave one, which the
// first listener takes at once, so the second listener waits out its 20 ms and gets false.
TEST(Signal, StoresOneWakeUpForTheNextListener) {
    run_async([](auto) -> asio::awaitable<void> {
        Signal s;
        s.fire();
        s.fire();  // still one stored wake-up, not two
        auto first = s.listen();
        EXPECT_TRUE(co_await first.wait_for(5s));
        auto second = s.listen();
        EXPECT_FALSE(co_await second.wait_for(20ms));
    });
}

// Each waiter calls listen before it bumps `listening`, so all three listeners exist before fire
// runs. A fire before they listened would store only the single wake-up shown above and leave
// waiters hanging.
TEST(Signal, FireWakesEveryCurrentListener) {
    run_async([](auto ex) -> asio::awaitable<void> {
        Signal s;
        std::atomic<int> listening{0}, woken{0};
        std::vector<Task> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(Task::spawn(
                ex, [](Signal& s, std::atomic<int>& listening,
                       std::atomic<int>& woken) -> asio::awaitable<void> {
                    auto l = s.listen();
                    ++listening;
                    co_await l.wait();
                    ++woken;
                }(s, listening, woken)));
        }
        co_await until([&] { return listening == 3; });
        s.fire();
        for (auto& t : waiters) co_await t.join();
        EXPECT_EQ(woken, 3);
        for (auto& t : waiters) EXPECT_EQ(t.state(), Task::State::Completed);
    });
}

TEST(Signal, FireFromAnotherThreadIsNotLost) {
    // A plain thread fires while tasks wait on the listen / re-test / wait pattern.
    run_async([](auto ex) -> asio::awaitable<void> {
        Signal s;
        std::atomic<int> counter{0};
        // This is a plain thread lambda, not a coroutine, so capturing by reference is fine. It
        // refers to locals of the coroutine frame and is joined before that frame ends.
        std::thread producer([&] {
            for (int i = 0; i < 500; ++i) {
                ++counter;
                s.fire();
            }
        });
        // The listener is taken before counter is re-tested, so a fire landing between the test
        // and the wait still wakes it. A stored wake-up can cause an extra pass round the loop,
        // which only re-tests.
        while (counter < 500) {
            auto l = s.listen();
            if (counter >= 500) break;
            co_await l.wait();
        }
        producer.join();
        EXPECT_EQ(counter, 500);
    });
}

// A Completion latches. Once completed, wait and even wait_for(0ms) succeed at once; rearm clears
// it, so later waits time out again.
TEST(Completion, CompleteWaitAndRearm) {
    run_async([](auto ex) -> asio::awaitable<void> {
        Completion c;
        EXPECT_FALSE(co_await c.wait_for(10ms));
        c.complete();
        co_await c.wait();  // completed before the wait: returns at once
        EXPECT_TRUE(co_await c.wait_for(0ms));
        c.rearm();
        EXPECT_FALSE(c.is_complete());
        EXPECT_FALSE(co_await c.wait_for(10ms));

        // The waiter task is parked in c.wait() when complete runs, and join_for reports it ended
        // within 5 s.
        Task waiter = Task::spawn(ex, c.wait());
        co_await sleep(5ms);
        c.complete();
        EXPECT_TRUE(co_await waiter.join_for(5s));
    });
}

// The lock is taken before any waiter starts. After each spawn the body waits until the queue
// holds i+1 entries, so task i is queued before task i+1 exists, and unlock hands the lock on
// strictly in that order.
TEST(AsyncMutex, WaitersAreServedInOrder) {
    run_async([](auto ex) -> asio::awaitable<void> {
        AsyncMutex m;
        std::vector<int> order;
        std::vector<Task> tasks;
        auto held = co_await m.lock();
        for (int i = 0; i < 4; ++i) {
            tasks.push_back(Task::spawn(
                ex, [](AsyncMutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
                    auto g = co_await m.lock();
                    order.push_back(i);   // guarded by m
                    co_await sleep(1ms);  // held across a suspension
                }(m, order, i)));
            // queued() counts waiting tasks only, not the current holder.
            co_await until([&] { return m.queued() == std::size_t(i + 1); });
        }
        held.unlock();
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_FALSE(m.is_locked());
    });
}

// Aborting a queued waiter removes it from the queue (2 becomes 1) without ever granting it the
// lock. Aborting the holder releases the lock as its guard unwinds, which passes it to `next`.
TEST(AsyncMutex, AbortReleasesHeldLockAndLeavesQueue) {
    run_async([](auto ex) -> asio::awaitable<void> {
        AsyncMutex m;
        Completion never;
        std::atomic<bool> holding{false};
        Task holder = Task::spawn(
            ex, [](AsyncMutex& m, Completion& never, std::atomic<bool>& holding)
                    -> asio::awaitable<void> {
                auto g = co_await m.lock();
                holding = true;
                co_await never.wait();
            }(m, never, holding));
        co_await until([&] { return holding.load(); });

        Task queued_then_aborted = Task::spawn(ex, [](AsyncMutex& m) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            ADD_FAILURE() << "an aborted waiter must not get the lock";
        }(m));
        co_await until([&] { return m.queued() == 1; });
        std::atomic<bool> got{false};
        Task next = Task::spawn(
            ex, [](AsyncMutex& m, std::atomic<bool>& got) -> asio::awaitable<void> {
                auto g = co_await m.lock();
                got = true;
            }(m, got));
        co_await until([&] { return m.queued() == 2; });

        // After stop returns the task has ended, so its state and the queue length can be checked
        // straight away.
        co_await queued_then_aborted.stop();
        EXPECT_EQ(queued_then_aborted.state(), Task::State::Aborted);
        EXPECT_EQ(m.queued(), 1u);

        co_await holder.stop();
        EXPECT_EQ(holder.state(), Task::State::Aborted);
        EXPECT_TRUE(co_await next.join_for(5s));
        EXPECT_TRUE(got);
        EXPECT_FALSE(m.is_locked());
        EXPECT_TRUE(m.try_lock().has_value());
    });
}

// A coroutine that throws ends Failed, and fault() gives the exception's text. A normal end is
// Completed.
TEST(Task, OutcomesAndStopAtSuspensionPoints) {
    run_async([](auto ex) -> asio::awaitable<void> {
        Task done = Task::spawn(ex, []() -> asio::awaitable<void> { co_return; }());
        co_await done.join();
        EXPECT_EQ(done.state(), Task::State::Completed);
        done.abort();  // after the end: harmless

        Task failing = Task::spawn(ex, []() -> asio::awaitable<void> {
            co_await sleep(1ms);
            throw std::runtime_error("boom");
        }());
        co_await failing.join();
        EXPECT_EQ(failing.state(), Task::State::Failed);
        EXPECT_EQ(failing.fault(), "boom");

        // Aborted in each kind of wait: a sleep, a signal, a channel and a time-out race.
        Signal quiet;
        // tx stays alive in this frame, so rx.recv really waits instead of seeing the end of the
        // stream.
        auto [tx, rx] = make_channel<int>();
        std::vector<Task> tasks;
        tasks.push_back(Task::spawn(ex, sleep(1h)));
        tasks.push_back(Task::spawn(ex, quiet.wait()));
        tasks.push_back(Task::spawn(ex, [](Receiver<int>& rx) -> asio::awaitable<void> {
            co_await rx.recv();
        }(rx)));
        tasks.push_back(Task::spawn(ex, [](Signal& quiet) -> asio::awaitable<void> {
            co_await with_timeout(quiet.wait(), 1h);
        }(quiet)));
        co_await sleep(10ms);
        for (auto& t : tasks) co_await t.stop();
        // fault() is printed only to explain a state that is not Aborted.
        for (auto& t : tasks) EXPECT_EQ(t.state(), Task::State::Aborted) << t.fault();
    });
}

// The abort is issued before the task has reached its sleep. It takes effect at that first
// suspension, so the line after it never runs.
TEST(Task, AbortBeforeFirstSuspensionStopsAtIt) {
    run_async([](auto ex) -> asio::awaitable<void> {
        std::atomic<bool> reached_end{false};
        Task t = Task::spawn(ex, [](std::atomic<bool>& reached_end) -> asio::awaitable<void> {
            co_await sleep(1h);
            reached_end = true;
        }(reached_end));
        t.abort();
        co_await t.join();
        EXPECT_EQ(t.state(), Task::State::Aborted);
        EXPECT_FALSE(reached_end);
    });
}

// Teardown of a whole context: every task on it stops, holders and waiters of a lock alike,
// while its threads still run; later tasks there stop at once; other contexts are untouched.
TEST(Task, AbortAllUnwindsEveryTaskOfItsContext) {
    // This test uses its own contexts instead of run_async, because abort_all acts on every task
    // of a context and would abort a harness test body too. The second context checks that other
    // contexts are left alone.
    asio::io_context ctx, other;
    // The work guards keep run() from returning while no task is queued. They are released at the
    // end so the threads can be joined.
    auto work = asio::make_work_guard(ctx);
    auto other_work = asio::make_work_guard(other);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });
    threads.emplace_back([&] { other.run(); });
    auto ex = ctx.get_executor();

    AsyncMutex m;
    Signal quiet;
    std::atomic<bool> holding{false};
    std::vector<Task> tasks;
    tasks.push_back(Task::spawn(
        ex, [](AsyncMutex& m, Signal& quiet, std::atomic<bool>& holding) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            holding = true;
            co_await quiet.wait();
        }(m, quiet, holding)));
    while (!holding) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 2; ++i)
        tasks.push_back(Task::spawn(ex, [](AsyncMutex& m) -> asio::awaitable<void> {
            auto g = co_await m.lock();
        }(m)));
    tasks.push_back(Task::spawn(ex, sleep(1h)));
    tasks.push_back(Task::spawn(ex, [](Signal& quiet) -> asio::awaitable<void> {
        co_await with_timeout(quiet.wait(), 1h);
    }(quiet)));
    Task elsewhere = Task::spawn(other.get_executor(), sleep(1h));
    while (m.queued() < 2) std::this_thread::sleep_for(1ms);

    const auto deadline = Clock::now() + 10s;
    Task::abort_all(ctx);
    // wait_all_ended returns true only if every task of ctx has ended before the deadline.
    EXPECT_TRUE(Task::wait_all_ended(ctx, deadline));
    // A waiter handed the lock before its own abort arrived may complete instead.
    for (auto& t : tasks) {
        EXPECT_TRUE(t.finished());
        EXPECT_NE(t.state(), Task::State::Failed) << t.fault();
    }
    // Index 0 is the lock holder, 3 the hour sleep and 4 the time-out race; these must be Aborted.
    // Indices 1 and 2 are the lock waiters.
    for (int i : {0, 3, 4}) EXPECT_EQ(tasks[i].state(), Task::State::Aborted);
    EXPECT_FALSE(m.is_locked());
    EXPECT_EQ(m.queued(), 0u);

    // Spawned during the teardown: stopped at its first suspension.
    std::atomic<bool> reached_end{false};
    Task late = Task::spawn(ex, [](std::atomic<bool>& reached_end) -> asio::awaitable<void> {
        co_await sleep(1h);
        reached_end = true;
    }(reached_end));
    // The same ten-second deadline bounds this second wait.
    EXPECT_TRUE(Task::wait_all_ended(ctx, deadline));
    EXPECT_EQ(late.state(), Task::State::Aborted);
    EXPECT_FALSE(reached_end);

    // Tasks on `other` are untouched by ctx's teardown: elsewhere is still sleeping, and waiting
    // 20 ms for it gives false. It ends only when aborted on its own.
    EXPECT_FALSE(elsewhere.finished());
    EXPECT_FALSE(Task::wait_all_ended(other, Clock::now() + 20ms));
    elsewhere.abort();
    EXPECT_TRUE(Task::wait_all_ended(other, deadline));

    // Without releasing the guards, run() would never return and the joins would block.
    work.reset();
    other_work.reset();
    for (auto& t : threads) t.join();
}

// running_here follows the task, not the thread. After the sleep the task may resume on either
// harness thread, and the nested probe awaited through with_timeout still counts as this task. The
// body awaiting it is a different task and gets false.
TEST(Task, RunningHereFollowsTheTask) {
    run_async([](auto ex) -> asio::awaitable<void> {
        auto slot = std::make_shared<Task>();
        Completion stored;  // the handle is in `slot`
        std::atomic<int> inside{-1}, inside_race{-1};
        *slot = Task::spawn(ex, [](std::shared_ptr<Task> self, Completion& stored,
                                   std::atomic<int>& inside,
                                   std::atomic<int>& inside_race) -> asio::awaitable<void> {
            // Waiting for `stored` ensures *slot has been assigned before self is read.
            co_await stored.wait();
            co_await sleep(1ms);  // resumes on whichever worker: still this task
            inside = self->running_here();
            auto probe = [](std::shared_ptr<Task> self) -> asio::awaitable<int> {
                co_return self->running_here();
            };
            std::optional<int> r = co_await with_timeout(probe(self), 5s);
            inside_race = r.value_or(-1);
        }(slot, stored, inside, inside_race));
        stored.complete();
        co_await slot->join();
        // Both start at -1, so a value of 1 shows the check ran and returned true.
        EXPECT_EQ(inside, 1);
        EXPECT_EQ(inside_race, 1);
        EXPECT_FALSE(slot->running_here());  // we are another task
    });
}

// Copies of a Sender share one channel, and items arrive in send order. End of stream (nullopt)
// comes only after every sender is reset and the queued items are drained. An empty string is a
// real item, distinct from that end.
TEST(Channel, OrderEndOfStreamAndClosedReceiver) {
    run_async([](auto ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<std::string>();
        Sender<std::string> tx2 = tx;
        EXPECT_TRUE(tx.send("a"));
        EXPECT_TRUE(tx2.send("b"));
        EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("a"));
        tx.reset();
        EXPECT_TRUE(tx2.send(""));
        tx2.reset();
        // Items queued before the last sender left are still delivered, then the end.
        EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("b"));
        EXPECT_EQ(co_await rx.recv(), std::optional<std::string>(""));
        EXPECT_EQ(co_await rx.recv(), std::nullopt);

        auto [tx3, rx3] = make_channel<int>();
        // Closing the receiver makes every sender see the channel closed and send return false. A
        // default-constructed Sender refuses too.
        rx3.close();
        EXPECT_TRUE(tx3.is_closed());
        EXPECT_FALSE(tx3.send(1));
        EXPECT_FALSE(Sender<int>().send(1));
    });
}

TEST(Channel, ManyProducersOneConsumer) {
    run_async([](auto ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<int>();
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p) {
            // Each thread keeps its own copy of tx, so resetting tx below leaves the channel open
            // until all three producers finish.
            producers.emplace_back([p, s = tx] {
                for (int i = 0; i < 300; ++i) s.send(p * 1000 + i);
            });
        }
        tx.reset();
        std::vector<int> last(3, -1);
        int count = 0;
        // The loop ends only when recv yields nullopt, after the last of the three thread-held
        // copies is dropped. Each value packs the producer and its index as p*1000+i, and i stays
        // under 300, so / and % undo it: 2005 is producer 2, item 5. last[p] starts at -1, so each
        // producer's first item must be 0.
        while (auto v = co_await rx.recv()) {
            int p = *v / 1000, i = *v % 1000;
            EXPECT_EQ(i, last[p] + 1);  // per-producer order kept
            last[p] = i;
            ++count;
        }
        for (auto& t : producers) t.join();
        EXPECT_EQ(count, 900);
    });
}
