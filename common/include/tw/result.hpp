// A value or an error, for fallible operations whose failure is part of normal operation.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace tw {

// Wraps an error so that a Result constructor can tell failure from success even when T and E are
// one type.
template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
    return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Takes an Err of any type E can be built from, such as err("no data") for E = std::string;
    // in_place_index picks the error alternative.
    template <class F>
    Result(Err<F> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Each accessor asserts the state it reads; with assertions off, std::get throws
    // std::bad_variant_access on the wrong one.
    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(state_); }
    const E& error() const& { assert(!ok()); return std::get<1>(state_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

// For operations that give nothing on success.
struct Unit {};

}  // namespace tw
