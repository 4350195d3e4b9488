// Expected<T, E>: a value or an error, for engine operations whose failures are values.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace quillrace {

// Wrapping the error lets the constructor pick the error alternative even when T and E are the
// same type.
template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
public:
    // With a void T, default construction is success, holding Empty.
    Expected() requires std::is_void_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires(!std::is_void_v<T> && std::is_constructible_v<T, U &&>)
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // Any Unexpected<G> whose G converts to E builds an error.
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // std::get throws std::bad_variant_access when this holds an error, so check has_value()
    // first.
    decltype(auto) value() & requires(!std::is_void_v<T>) { return std::get<0>(v_); }
    decltype(auto) value() const& requires(!std::is_void_v<T>) { return std::get<0>(v_); }
    decltype(auto) value() && requires(!std::is_void_v<T>) { return std::move(std::get<0>(v_)); }
    decltype(auto) operator*() & requires(!std::is_void_v<T>) { return std::get<0>(v_); }
    decltype(auto) operator*() const& requires(!std::is_void_v<T>) { return std::get<0>(v_); }
    auto operator->() requires(!std::is_void_v<T>) { return &std::get<0>(v_); }
    auto operator->() const requires(!std::is_void_v<T>) { return &std::get<0>(v_); }

    // Calling this on a success throws std::bad_variant_access.
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::move(std::get<1>(v_)); }

private:
    struct Empty {};
    using Stored = std::conditional_t<std::is_void_v<T>, Empty, T>;
    // Index 0 is the value (or Empty), index 1 the error; has_value() reads the index.
    std::variant<Stored, E> v_;
};

}  // namespace quillrace
