// What the session knows about the machine-control side of the controller, beside the device
// snapshot: the override values, triggered input pins and accessory state from the status
// reports, and counters of the reports and welcome banners seen (a banner means the controller
// has just reset). The reader records; the control operations read, wait and serialise here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "async/signal.hpp"
#include "async/time.hpp"
#include "grbl/parser/overrides.hpp"

namespace quillrace::grbl {

enum class OverrideKind { Feed, Rapid, Spindle };

class ControlState {
public:
    // ---- the reader -------------------------------------------------------------------------
    // Records the control fields of one complete status report, once the report has been
    // applied to the device state (a waiter woken here sees what the report said).
    void note_report(std::string_view report);
    // Records a welcome banner: the controller reset, so its overrides are back at 100 % and its
    // spindle and coolant are off; the pins are unknown until the next report.
    void note_reset();
    // Records what the controller said about check mode: "[MSG:Enabled]" (on) or
    // "[MSG:Disabled]" (off) answering "$C".
    void note_check_mode(bool on);
    // Records a critical alarm (a hard or soft limit, "ALARM:1" or "ALARM:2"): GRBL reports it,
    // then "[MSG:Reset to continue]", and only then starts waiting for a reset; a reset that
    // reaches it before that message is dropped, and it waits for ever.
    void note_critical_alarm();
    // Records "[MSG:Reset to continue]": a reset is served from now on.
    void note_reset_to_continue();

    // ---- readers ------------------------------------------------------------------------------
    // Empty until the controller has told (a report with `Ov:`, or a reset).
    std::optional<parser::OverrideValues> overrides() const;
    // One override value, as last reported (or 100 after a reset).
    std::optional<int> override_value(OverrideKind kind) const;
    // How many times the override values were told: reports carrying `Ov:`, and banners (a
    // reset puts them at 100). A waiter compares counts taken before and after.
    std::uint64_t override_reports() const;
    std::optional<std::string> pins() const;
    std::optional<std::string> accessories() const;
    std::uint64_t report_count() const;
    std::uint64_t reset_count() const;
    // Whether the controller is in check mode, as it last said: the answer to "$C", a status
    // report (its state word is "Check" exactly then), a welcome banner (a reset ends it).
    // Empty until it has said.
    std::optional<bool> check_mode() const;
    // A critical alarm came and its "[MSG:Reset to continue]" has not yet.
    bool awaiting_reset_message() const;
    // A critical alarm came and no banner since.
    bool critical_alarm_unreset() const;
    // check() calls in progress (a disconnect meanwhile resets the controller to end the mode).
    std::atomic<int> checks_running{0};

    // Waits until `done()` holds (re-tested after every report and banner) or `timeout`
    // passes; returns whether it holds.
    template <class F>
    asio::awaitable<bool> wait(F done, async::Duration timeout) {
        const auto deadline = async::deadline_after(timeout);
        for (;;) {
            if (done()) co_return true;
            auto listener = changed_.listen();
            if (done()) co_return true;
            if (!co_await listener.wait_until(deadline)) co_return done();
        }
    }

    // Held by an override operation until its target is reached (or it gives up), so that two
    // of them never step from the same value.
    async::AsyncMutex override_lock;
    // Numbers the feed-hold and resume requests: a resume still waiting when a later request
    // comes gives up, so it never undoes a feed hold asked for after it.
    std::atomic<std::uint64_t> hold_requests{0};

private:
    mutable std::mutex m_;
    std::optional<int> overrides_[3];  // feed, rapid, spindle
    std::optional<std::string> pins_;
    std::optional<std::string> accessories_;
    std::uint64_t reports_ = 0;
    std::uint64_t override_reports_ = 0;
    std::uint64_t resets_ = 0;
    std::optional<bool> check_mode_;
    bool awaiting_reset_message_ = false;
    bool critical_alarm_unreset_ = false;
    async::Signal changed_;
};

}  // namespace quillrace::grbl
