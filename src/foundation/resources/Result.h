// The answer of an operation on outside data (files, bytes from a peer): either a
// value or an error text that says what went wrong and where. Readers of property
// lists, .strings tables and resource files answer with it instead of throwing, so
// that a bad file is a case the caller handles, never a crash.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace foundation {

template <class T>
class Result {
  public:
    static Result success(T value) {
        Result r;
        r.value_.emplace(std::move(value));
        return r;
    }
    // `error` should never be empty: an empty text would read as "no error" in logs.
    static Result failure(std::string error) {
        Result r;
        r.error_ = error.empty() ? std::string("unknown error") : std::move(error);
        return r;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Only on success.
    const T& value() const& {
        assert(ok());
        return *value_;
    }
    T& value() & {
        assert(ok());
        return *value_;
    }
    T&& value() && {
        assert(ok());
        return std::move(*value_);
    }

    // Empty on success.
    const std::string& error() const { return error_; }

  private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

// The answer of an operation that yields nothing but success or an error text.
struct Status {
    std::string error;  // empty on success

    static Status success() { return {}; }
    static Status failure(std::string e) {
        return {e.empty() ? std::string("unknown error") : std::move(e)};
    }
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

}  // namespace foundation
