// The pure pieces of the Python bridge: the watchdog's duration text and the event queue's
// one-drain-per-batch protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "python/duration_text.hpp"
#include "python/event_queue.hpp"

namespace quillrace::python {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, AdaptiveUnitWithExactDecimals) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "0ns"},
        {800ns, "800ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {42300ns, "42.3\u00b5s"},
        {1500us, "1.5ms"},
        {1ms + 1ns, "1.000001ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {2000125us, "2.000125s"},
        {3s + 1ns, "3.000000001s"},
        {125s, "125s"},
    };
    for (const Case& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

TEST(EventQueue, OneDrainPerBatchAndOrderKept) {
    EventQueue q;
    EXPECT_TRUE(q.push(ConfigChanged{"rx_buffer_size", 128}));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(q.push(Progress{i, nullptr}));
    std::vector<SessionEvent> batch = q.take();
    ASSERT_EQ(batch.size(), 10u);
    EXPECT_EQ(event_name(batch[0]), "config_changed");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(std::get<Progress>(batch[i + 1]).op_index, i);
    // After the drain starts, the next event opens a new batch.
    EXPECT_TRUE(q.push(JobFinished{}));
    EXPECT_EQ(q.take().size(), 1u);
    EXPECT_TRUE(q.take().empty());
}

TEST(EventQueue, ConsecutiveProgressOfOneCallbackIsHeldAsARange) {
    EventQueue q;
    // Two callbacks told apart by address only (no interpreter here to hold real ones).
    int a = 0, b = 0;
    std::shared_ptr<const AnyThreadRef> job(std::shared_ptr<void>(),
                                            reinterpret_cast<const AnyThreadRef*>(&a));
    std::shared_ptr<const AnyThreadRef> later_job(std::shared_ptr<void>(),
                                                  reinterpret_cast<const AnyThreadRef*>(&b));
    EXPECT_TRUE(q.push(Progress{0, job}));
    for (int i = 1; i < 100000; ++i) EXPECT_FALSE(q.push(Progress{i, job}));
    EXPECT_FALSE(q.push(Progress{100002, job}));     // a gap: a range of its own
    EXPECT_FALSE(q.push(JobFinished{}));
    EXPECT_FALSE(q.push(Progress{100003, job}));     // not across another event
    EXPECT_FALSE(q.push(Progress{100004, later_job}));  // nor across callbacks
    std::vector<SessionEvent> batch = q.take();
    ASSERT_EQ(batch.size(), 5u);
    using Range = std::pair<std::int64_t, std::int64_t>;
    auto range = [&](std::size_t k) {
        const Progress& p = std::get<Progress>(batch[k]);
        return Range(p.op_index, p.last);
    };
    EXPECT_EQ(range(0), Range(0, 99999));
    EXPECT_EQ(range(1), Range(100002, 100002));
    EXPECT_EQ(range(3), Range(100003, 100003));
    EXPECT_EQ(std::get<Progress>(batch[4]).callback, later_job);
}

TEST(EventQueue, FailedSchedulingKeepsItemsForTheNextPush) {
    EventQueue q;
    EXPECT_TRUE(q.push(ProbeStatusChanged{"Probing Z..."}));
    EXPECT_FALSE(q.push(JobFinished{}));
    q.schedule_failed();
    EXPECT_TRUE(q.push(ConnectionStatusChanged{grbl::ConnectionStatus::Connected, std::nullopt}));
    std::vector<SessionEvent> batch = q.take();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(event_name(batch[0]), "probe_status_changed");
    EXPECT_EQ(event_name(batch[1]), "job_finished");
    EXPECT_EQ(event_name(batch[2]), "connection_status_changed");
}

// Emitters on several threads against a draining thread: every item is delivered exactly once,
// each emitter's items in its own order, and a drain is requested only when none is pending.
TEST(EventQueue, ConcurrentEmittersAndDrainer) {
    EventQueue q;
    constexpr int kThreads = 3;
    constexpr int kPerThread = 2000;
    std::atomic<int> schedules{0};
    std::atomic<int> pending_drains{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
        emitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (q.push(Progress{t * kPerThread + i, nullptr})) {
                    ++schedules;
                    if (pending_drains.fetch_add(1) != 0) overlap = true;
                }
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    int delivered = 0;
    auto drain = [&] {
        if (pending_drains.load() == 0) return;
        // The drain has started: only now may a new batch request another one.
        pending_drains.fetch_sub(1);
        for (const SessionEvent& e : q.take()) {
            auto index = std::get<Progress>(e).op_index;
            int t = static_cast<int>(index / kPerThread);
            EXPECT_EQ(index % kPerThread, next[t]);
            next[t] = static_cast<int>(index % kPerThread) + 1;
            ++delivered;
        }
    };
    // Every push either requests a drain or finds one pending, so this loop ends.
    while (delivered < kThreads * kPerThread) {
        drain();
        std::this_thread::yield();
    }
    for (auto& e : emitters) e.join();
    EXPECT_EQ(delivered, kThreads * kPerThread);
    EXPECT_FALSE(overlap.load());
    EXPECT_GE(schedules.load(), 1);
}

}  // namespace
}  // namespace quillrace::python
