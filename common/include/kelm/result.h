// Result type used across every layer: an operation either yields its value or
// one message text. Nothing is thrown across layers.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelm {

struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).message; }
    // Passes the error on, e.g. `return r.take_error();` with a different T.
    Error take_error() { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failed_(true), message_(std::move(error.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return message_; }
    Error take_error() { return Error{std::move(message_)}; }

private:
    bool failed_ = false;
    std::string message_;
};

using Status = Result<void>;

// Puts a layer's own prefix before the message of the layer below.
inline Error prefixed(std::string_view prefix, const std::string& message) {
    std::string text(prefix);
    text += message;
    return Error{std::move(text)};
}

}  // namespace kelm
