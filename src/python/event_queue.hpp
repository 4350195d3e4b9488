// The per-session queue between the engine's event emitters (runtime threads) and the drain on
// the asyncio loop's thread. Emitters append engine values and learn whether they must schedule
// a drain; the drain takes the whole batch. At most one drain is pending at a time, so a burst of
// events costs one loop wake-up. Pure C++: Python payloads are built by the drain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grbl/device.hpp"
#include "grbl/session/events.hpp"

namespace quillrace::python {

struct StateChanged { grbl::DeviceState state; };
struct ConnectionStatusChanged { grbl::ConnectionStatus status; std::optional<std::string> message; };
struct CommandStatusChanged { grbl::ConnectionStatus status; std::optional<std::string> text; };
struct JobFinished {};
struct ProbeStatusChanged { std::string text; };
struct WcsUpdated { grbl::WcsOffsets offsets; };
struct ConfigChanged { std::string key; std::int64_t value; };
struct JobEnded { grbl::JobOutcomePtr outcome; };
class AnyThreadRef;
// Job progress, with the progress callback of the job it belongs to (taken when the progress
// was reported, so a later job's callback never receives it): operations `op_index` through
// `last`, each delivered by a call of its own. Consecutive operations queued for one callback
// are held as one item, so a loop that falls behind a fast job (a program of millions of lines,
// each its own operation) holds a range, not an item per line.
struct Progress {
    std::int64_t op_index;
    std::shared_ptr<const AnyThreadRef> callback;
    std::int64_t last = op_index;
};

using SessionEvent = std::variant<StateChanged, ConnectionStatusChanged, CommandStatusChanged,
                                  JobFinished, ProbeStatusChanged, WcsUpdated, ConfigChanged,
                                  Progress, JobEnded>;

// The name under which an event reaches Python ("__progress__" for job progress).
inline std::string_view event_name(const SessionEvent& event) {
    static constexpr std::string_view kNames[] = {
        "state_changed", "connection_status_changed", "command_status_changed", "job_finished",
        "probe_status_changed", "wcs_updated", "config_changed", "__progress__", "job_ended"};
    static_assert(std::size(kNames) == std::variant_size_v<SessionEvent>);
    return kNames[event.index()];
}

class EventQueue {
public:
    // Appends an event; true when no drain was pending, so the caller must schedule one (and
    // call `schedule_failed` if it cannot).
    bool push(SessionEvent event) {
        std::lock_guard lock(mutex_);
        if (auto* next = std::get_if<Progress>(&event); next && next->callback && !items_.empty()) {
            if (auto* queued = std::get_if<Progress>(&items_.back());
                queued && queued->callback == next->callback && queued->last + 1 == next->op_index) {
                queued->last = next->op_index;
                return !drain_scheduled_.exchange(true, std::memory_order_acq_rel);
            }
        }
        items_.push_back(std::move(event));
        return !drain_scheduled_.exchange(true, std::memory_order_acq_rel);
    }

    // A drain could not be scheduled: the queued events wait for the next push to try again.
    void schedule_failed() { drain_scheduled_.store(false, std::memory_order_release); }

    // The pending drain will never run (its loop has closed): true when events are queued, in
    // which case the caller must schedule a drain for them (and call `schedule_failed` if it
    // cannot).
    bool reschedule() {
        std::lock_guard lock(mutex_);
        drain_scheduled_.store(!items_.empty(), std::memory_order_release);
        return !items_.empty();
    }

    // The drain's start: from here on a new event schedules a new drain.
    std::vector<SessionEvent> take() {
        std::lock_guard lock(mutex_);
        drain_scheduled_.store(false, std::memory_order_release);
        return std::exchange(items_, {});
    }

private:
    std::mutex mutex_;
    std::vector<SessionEvent> items_;
    std::atomic<bool> drain_scheduled_{false};
};

}  // namespace quillrace::python
