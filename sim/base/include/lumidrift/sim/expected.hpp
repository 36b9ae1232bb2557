#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

// The one way a function below the programs reports an error to its caller: a value, or the
// message for the user that says what went wrong and what to do instead.
namespace lumidrift::sim {

// The message of a failed Expected; `return Error{"cannot open " + path};`.
struct Error {
    std::string message;
};

template <class T = void>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T value_or(T other) const { return ok() ? value() : std::move(other); }

    // The message; "" when ok().
    const std::string& error() const {
        static const std::string kNone;
        return ok() ? kNone : std::get<1>(v_).message;
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error e) : error_(std::move(e.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

// "" as success, anything else as the message: for the places that build a message piece by piece.
inline Expected<void> expected_from(std::string message) {
    if (message.empty()) return {};
    return Error{std::move(message)};
}

}  // namespace lumidrift::sim
