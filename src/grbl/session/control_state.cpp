// The reader's record of override values, pins, accessories, reports and resets.
#include "grbl/session/control_state.hpp"

namespace quillrace::grbl {

// The state word runs from after the opening '<' to the first '|' or '>': for "<Check|MPos:...>"
// it is "Check", so check mode is on, and for "<Idle|...>" it is off. An empty word leaves the
// last known check mode in place. Parsing happens before the lock is taken, and changed_ fires
// after it is released, so a woken waiter can lock at once.
void ControlState::note_report(std::string_view report) {
    std::optional<parser::ControlFields> fields = parser::parse_control_fields(report);
    {
        std::lock_guard lock(m_);
        ++reports_;
        const std::string_view word = report.substr(1, report.find_first_of("|>") - 1);
        if (!word.empty()) check_mode_ = word == "Check";
        if (fields) {
            // Only reports carrying the overrides field bump override_reports_, and all three
            // slots are written together.
            if (const auto& v = fields->overrides) {
                ++override_reports_;
                overrides_[0] = v->feed;
                overrides_[1] = v->rapid;
                overrides_[2] = v->spindle;
            }
            // Pins and accessories are replaced only when this report carries them; otherwise the
            // earlier values stay.
            if (fields->pins) pins_ = std::move(fields->pins);
            if (fields->accessories) accessories_ = std::move(fields->accessories);
        }
    }
    changed_.fire();
}

// A banner also counts as an override report, because it tells the values. Accessories become a
// known empty string, while pins become unknown.
void ControlState::note_reset() {
    {
        std::lock_guard lock(m_);
        ++resets_;
        ++override_reports_;
        // The default-constructed OverrideValues supplies the values the controller holds after a
        // reset.
        const parser::OverrideValues fresh;
        overrides_[0] = fresh.feed;
        overrides_[1] = fresh.rapid;
        overrides_[2] = fresh.spindle;
        accessories_ = std::string();
        pins_.reset();
        check_mode_ = false;
        awaiting_reset_message_ = false;
        critical_alarm_unreset_ = false;
    }
    changed_.fire();
}

void ControlState::note_check_mode(bool on) {
    {
        std::lock_guard lock(m_);
        check_mode_ = on;
    }
    changed_.fire();
}

void ControlState::note_critical_alarm() {
    {
        std::lock_guard lock(m_);
        awaiting_reset_message_ = true;
        critical_alarm_unreset_ = true;
    }
    changed_.fire();
}

void ControlState::note_reset_to_continue() {
    {
        std::lock_guard lock(m_);
        awaiting_reset_message_ = false;
    }
    changed_.fire();
}

bool ControlState::awaiting_reset_message() const {
    std::lock_guard lock(m_);
    return awaiting_reset_message_;
}

bool ControlState::critical_alarm_unreset() const {
    std::lock_guard lock(m_);
    return critical_alarm_unreset_;
}

std::optional<bool> ControlState::check_mode() const {
    std::lock_guard lock(m_);
    return check_mode_;
}

std::optional<parser::OverrideValues> ControlState::overrides() const {
    std::lock_guard lock(m_);
    // All three slots are always set together, so this is empty only until the first override
    // report or banner.
    if (!overrides_[0] || !overrides_[1] || !overrides_[2]) return std::nullopt;
    return parser::OverrideValues{*overrides_[0], *overrides_[1], *overrides_[2]};
}

std::optional<int> ControlState::override_value(OverrideKind kind) const {
    std::lock_guard lock(m_);
    // The slot index is the enum's value: Feed 0, Rapid 1, Spindle 2.
    return overrides_[static_cast<int>(kind)];
}

std::optional<std::string> ControlState::pins() const {
    std::lock_guard lock(m_);
    return pins_;
}

std::optional<std::string> ControlState::accessories() const {
    std::lock_guard lock(m_);
    return accessories_;
}

std::uint64_t ControlState::report_count() const {
    std::lock_guard lock(m_);
    return reports_;
}

std::uint64_t ControlState::reset_count() const {
    std::lock_guard lock(m_);
    return resets_;
}

std::uint64_t ControlState::override_reports() const {
    std::lock_guard lock(m_);
    return override_reports_;
}

}  // namespace quillrace::grbl
