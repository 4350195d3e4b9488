// SessionError: the engine's error value. Session operations return it (never throw it); the
// Python bridge maps each kind to an exception.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace quillrace::grbl {

struct SessionError {
    // InvalidInput: the caller's input was refused before anything was written.
    enum class Kind { Connection, Timeout, Device, BufferStall, Other, InvalidInput };

    Kind kind = Kind::Other;
    std::string message;  // empty for Timeout

    static SessionError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
    static SessionError timeout() { return {Kind::Timeout, {}}; }
    static SessionError device(std::string m) { return {Kind::Device, std::move(m)}; }
    static SessionError buffer_stall(std::string m) { return {Kind::BufferStall, std::move(m)}; }
    static SessionError other(std::string m) { return {Kind::Other, std::move(m)}; }
    static SessionError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }

    // The display text: what a user reads and what the Python exception carries.
    std::string display() const {
        switch (kind) {
            case Kind::Timeout: return "operation timed out";
            case Kind::BufferStall: return fmt::format("buffer stall: {}", message);
            default: return message;
        }
    }

    friend bool operator==(const SessionError&, const SessionError&) = default;
};

}  // namespace quillrace::grbl
