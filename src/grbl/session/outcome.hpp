// How a job ended, as a value: finished (every line acknowledged with "ok"), failed (an error, an
// alarm, a stall or a lost link stopped it) or cancelled (by a cancel or a disconnect). The job
// decides it once, from what it recorded while it ran; the Python bridge turns a failure into
// the exception of the job's future and of its `job_ended` event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grbl/device.hpp"

namespace quillrace::grbl {

// Why a job had to stop before its end.
enum class JobStop : std::uint8_t {
    Error,     // the controller answered a line with "error:N"
    Alarm,     // the controller raised an alarm, or reported the Alarm state
    Reset,     // the controller reset by itself and discarded lines it had not run
    Stall,     // the controller stopped taking lines or answering (buffer stall, no replies)
    LinkLost,  // the link went away under the job
    Fault,     // the job task failed with an internal fault
};

// The name a job outcome carries for it ("error", "alarm", "reset", "stall", "link_lost",
// "fault").
constexpr std::string_view name(JobStop reason) {
    switch (reason) {
        case JobStop::Error: return "error";
        case JobStop::Alarm: return "alarm";
        case JobStop::Reset: return "reset";
        case JobStop::Stall: return "stall";
        case JobStop::LinkLost: return "link_lost";
        case JobStop::Fault: return "fault";
    }
    return "fault";
}

// True for what the controller itself reported (as opposed to what the host concluded).
constexpr bool reported_by_controller(JobStop reason) {
    return reason == JobStop::Error || reason == JobStop::Alarm || reason == JobStop::Reset;
}

struct JobOutcome {
    enum class Ending : std::uint8_t { Finished, Failed, Cancelled };

    Ending ending = Ending::Finished;
    // "" when finished, "cancelled" when cancelled, else the name of its JobStop.
    std::string reason;
    // What a user reads: the reason in words, where it happened, how far the job got.
    std::string message;
    // The program line (1-based, as given) that caused the ending, where a line did, and its
    // text as given.
    std::optional<std::uint64_t> line_number;
    std::optional<std::string> line;
    // The controller's error or alarm, where it reported one.
    std::optional<DeviceError> error;
    // Program lines acknowledged with "ok": the job got through lines 1 to `acknowledged` (a
    // line that writes nothing counts once the lines before it are through). Every line once
    // finished.
    std::uint64_t acknowledged = 0;
    // The program's number of lines.
    std::uint64_t total = 0;

    bool finished() const { return ending == Ending::Finished; }
};

// Shared by the job's runner and its job_ended event, so that both report the very same object.
using JobOutcomePtr = std::shared_ptr<const JobOutcome>;

}  // namespace quillrace::grbl
