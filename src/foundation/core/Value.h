// One value model for property lists, distributed-object calls and settings: the
// property-list kinds plus nil.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace foundation {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<uint8_t>;

// A point in time with sub-second precision, as seconds since the Unix epoch.
struct Date {
    double seconds = 0;
    bool operator==(const Date&) const = default;
    static Date now();
};

class Value {
  public:
    enum class Kind { Nil, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(int64_t i) : v_(i) {}
    Value(uint32_t i) : v_(int64_t{i}) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNil() const { return kind() == Kind::Nil; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }

    // Typed access. The checked forms throw std::bad_variant_access on a kind
    // mismatch; the "Or" forms answer the fallback instead, which is what code that
    // reads settings of unknown shape wants.
    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInteger() const { return std::get<int64_t>(v_); }
    double asReal() const { return std::get<double>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const Data& asData() const { return std::get<Data>(v_); }
    Date asDate() const { return std::get<Date>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Dictionary& asDictionary() const { return std::get<Dictionary>(v_); }
    Dictionary& asDictionary() { return std::get<Dictionary>(v_); }

    bool boolOr(bool fallback) const;           // Bool, or a number's non-zero-ness
    int64_t integerOr(int64_t fallback) const;  // Integer, Real truncated, Bool as 0/1
    double realOr(double fallback) const;
    std::string stringOr(const std::string& fallback) const;

    // Dictionary member, or a shared nil when this is not a dictionary or lacks it.
    const Value& operator[](const std::string& key) const;

    bool operator==(const Value& other) const { return v_ == other.v_; }
    bool operator!=(const Value& other) const { return !(*this == other); }

    // A readable, single-line rendering for logs and test failures, e.g.
    // {"a" = (1, 2.5, "x", <00ff>, true, nil, @2024-01-01T00:00:00Z)}.
    std::string description() const;

  private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Data, Date, Array, Dictionary>
        v_;
};

const char* kindName(Value::Kind kind);

}  // namespace foundation
