// Result<T>: a value or one ready-to-show failure text. Failures are values in the
// core; no exception crosses a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillmoor {

struct Failure {
    std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_); }

private:
    std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), error_(std::move(failure.text)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

// Wraps a lower-level description in its context sentence: "context: description".
inline Failure with_context(std::string_view context, std::string_view description) {
    std::string text(context);
    text += ": ";
    text += description;
    return Failure{std::move(text)};
}

}  // namespace quillmoor

// QM_TRY(var, expr): evaluates expr (a Result); on failure returns its Failure from the
// enclosing function, otherwise moves the value into `var`.
#define QM_TRY_CONCAT_(a, b) a##b
#define QM_TRY_NAME_(line) QM_TRY_CONCAT_(qm_try_result_, line)
#define QM_TRY(var, expr)                                                        \
    auto QM_TRY_NAME_(__LINE__) = (expr);                                        \
    if (!QM_TRY_NAME_(__LINE__)) return ::quillmoor::Failure{QM_TRY_NAME_(__LINE__).error()}; \
    var = std::move(QM_TRY_NAME_(__LINE__)).value()
