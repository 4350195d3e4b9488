// Delivery of session events to Python. `PythonEventSink` is the SessionEvents a GrblSession
// installs: emitters (engine tasks on runtime threads) only queue the engine value and, for the
// first event of a batch, post one plain handler that schedules an `EventDrainer` on the
// session's asyncio loop with `call_soon_threadsafe`. The drainer runs on the loop's thread,
// builds the Python payloads and calls `event_callback(name, payload)`, or the job's
// `progress_callback(op_index)` for progress items, in queue order. Emitters never take the
// interpreter lock and never wait for Python.
#pragma once

#include <memory>

#include "grbl/session/events.hpp"
#include "python/bind.hpp"

namespace quillrace::python {

struct SinkState;

class PythonEventSink final : public grbl::SessionEvents {
public:
    // Python thread, interpreter lock held. `event_callback` null or None means no callback:
    // nothing is then queued at all.
    explicit PythonEventSink(Ref event_callback);
    ~PythonEventSink() override;

    // Python thread, lock held: stores the caller's running loop the first time; later calls
    // keep it while it is open and replace it once it has closed (a new asyncio.run), handing
    // the new loop whatever the closed one left undelivered. False with the Python error set
    // when no loop is running.
    bool capture_loop();

    // Any thread, lock not needed: replaces the job's progress callback (an empty reference
    // removes it). The previous one is released where that is safe.
    void set_progress_callback(AnyThreadRef callback);

    void state_changed(const grbl::DeviceState& state) override;
    void connection_status_changed(grbl::ConnectionStatus status,
                                   std::optional<std::string> message) override;
    void command_status_changed(grbl::ConnectionStatus status,
                                std::optional<std::string> text) override;
    void job_finished() override;
    void probe_status_changed(std::string text) override;
    void wcs_updated(const grbl::WcsOffsets& offsets) override;
    void config_changed(std::string key, std::int64_t value) override;
    void on_command_done(std::int64_t op_index) override;
    void job_ended(grbl::JobOutcomePtr outcome) override;

private:
    std::shared_ptr<SinkState> state_;
};

// "TypeName: text" for the pending Python error, which is cleared (the text of a warning).
std::string take_error_text();

}  // namespace quillrace::python
