// Helpers for session tests: an event sink that records every event as a short text, a session
// built around an in-memory transport, and the loops that play a test controller behind it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/time.hpp"
#include "grbl/dialect.hpp"
#include "grbl/session/shared.hpp"
#include "grbl/transport/mock.hpp"

namespace quillrace::testing {

class RecordingEvents final : public grbl::SessionEvents {
public:
    void state_changed(const grbl::DeviceState& s) override {
        add(s.error ? fmt::format("state_changed error={}", s.error->code)
                    : fmt::format("state_changed {}", grbl::display_name(s.status)));
    }
    void connection_status_changed(grbl::ConnectionStatus st,
                                   std::optional<std::string> m) override {
        add(fmt::format("connection {} {}", grbl::name(st), m.value_or("-")));
    }
    void command_status_changed(grbl::ConnectionStatus st, std::optional<std::string> t) override {
        add(fmt::format("command_status_changed {} {}", grbl::name(st), t.value_or("-")));
    }
    void job_finished() override { add("job_finished"); }
    void probe_status_changed(std::string t) override { add("probe " + t); }
    void wcs_updated(const grbl::WcsOffsets& o) override { add(fmt::format("wcs {}", o.size())); }
    void config_changed(std::string k, std::int64_t v) override {
        add(fmt::format("config_changed {} {}", k, v));
    }
    void on_command_done(std::int64_t i) override { add(fmt::format("done {}", i)); }

    // Every event since the previous call, oldest first.
    std::vector<std::string> take() {
        std::lock_guard lock(m_);
        return std::exchange(items_, {});
    }

private:
    void add(std::string s) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> items_;
};

struct TestSession {
    std::shared_ptr<grbl::SessionShared> core;
    std::shared_ptr<grbl::transport::MockState> mock;
};

inline TestSession make_session(asio::any_io_executor ex, grbl::SessionConfig cfg,
                                std::shared_ptr<RecordingEvents> events) {
    auto mock = std::make_shared<grbl::transport::MockState>();
    auto core = std::make_shared<grbl::SessionShared>(
        std::move(ex), std::move(cfg), grbl::Dialect{}, std::move(events),
        std::make_shared<grbl::transport::MockTransport>(mock));
    return {std::move(core), std::move(mock)};
}

// Feeds everything the session writes to `controller` (anything with `mock` and `feed(chunk)`)
// every millisecond, until the task running it is aborted.
template <class Controller>
asio::awaitable<void> play(std::shared_ptr<Controller> controller) {
    for (;;) {
        for (auto& chunk : controller->mock->take_new_sent()) controller->feed(chunk);
        co_await async::sleep(std::chrono::milliseconds(1));
    }
}

// Re-tests `cond` every millisecond until it holds; the test harness's watchdog bounds it.
template <class F>
asio::awaitable<void> until(F cond) {
    while (!cond()) co_await async::sleep(std::chrono::milliseconds(1));
}

}  // namespace quillrace::testing
