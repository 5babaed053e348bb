/*
 * Reads a Value leniently and renders it as text. The "Or" methods switch on the kind, convert
 * where a conversion is defined and otherwise answer the caller's fallback, so they do not throw
 * on a kind mismatch. The rendering walks arrays and dictionaries recursively and appends
 * everything to one string. It is built for reading, with strings escaped so that the result stays
 * on one line.
 */
#include "foundation/core/Value.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace foundation {

Date Date::now() {
    using namespace std::chrono;
    return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

bool Value::boolOr(bool fallback) const {
    switch (kind()) {
        case Kind::Bool:
            return asBool();
        case Kind::Integer:
            return asInteger() != 0;
        case Kind::Real:
            return asReal() != 0;
        default:
            return fallback;
    }
}

int64_t Value::integerOr(int64_t fallback) const {
    switch (kind()) {
        case Kind::Integer:
            return asInteger();
        case Kind::Bool:
            return asBool() ? 1 : 0;
        case Kind::Real: {
            // The negated range test also catches NaN, for which both comparisons are false. The
            // limits lie just inside the int64_t range of about 9.22e18, so the cast below is
            // defined.
            double d = asReal();
            // Out-of-range or NaN conversions are undefined; treat them as absent.
            if (!(d > -9.2e18 && d < 9.2e18)) return fallback;
            return static_cast<int64_t>(d);
        }
        default:
            return fallback;
    }
}

// A Bool gives the fallback here, although integerOr takes it as 0 or 1. Integers beyond 2^53 may
// be rounded.
double Value::realOr(double fallback) const {
    switch (kind()) {
        case Kind::Real:
            return asReal();
        case Kind::Integer:
            return static_cast<double>(asInteger());
        default:
            return fallback;
    }
}

// Nothing is converted: the Integer 5 gives the fallback, not "5".
std::string Value::stringOr(const std::string& fallback) const {
    return isString() ? asString() : fallback;
}

const Value& Value::operator[](const std::string& key) const {
    // One static nil lets the method return a reference even for a missing member, and lets
    // lookups be chained: v["a"]["b"] is nil when "a" is missing. A reference to a found member
    // lasts only as long as that member stays in its dictionary.
    static const Value nil;
    if (!isDictionary()) return nil;
    auto it = asDictionary().find(key);
    return it == asDictionary().end() ? nil : it->second;
}

namespace {

void quote(std::string& out, const std::string& s) {
    out += '"';
    // The bytes are taken as unsigned: where char is signed, those of a UTF-8 sequence would be
    // negative, fall under the c < 0x20 test and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    // Always three octal digits, so that a digit after the escape stays separate:
                    // byte 1 followed by '7' prints as \0017.
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void describe(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil:
            out += "nil";
            break;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            break;
        case Value::Kind::Integer:
            out += std::to_string(v.asInteger());
            break;
        case Value::Kind::Real: {
            char buf[40];
            // 17 significant digits tell any two different doubles apart, at the price of texts
            // such as 0.10000000000000001 for 0.1.
            std::snprintf(buf, sizeof buf, "%.17g", v.asReal());
            std::string s = buf;
            // Keep reals recognisable as reals: 2 prints as 2.0.
            if (std::isfinite(v.asReal()) && s.find_first_of(".e") == std::string::npos) s += ".0";
            out += s;
            break;
        }
        case Value::Kind::String:
            quote(out, v.asString());
            break;
        case Value::Kind::Data: {
            static const char* hex = "0123456789abcdef";
            out += '<';
            for (uint8_t b : v.asData()) {
                out += hex[b >> 4];
                out += hex[b & 15];
            }
            out += '>';
            break;
        }
        case Value::Kind::Date: {
            double s = v.asDate().seconds;
            // Rounding down, not toward zero, keeps the fraction positive before 1970: -0.5
            // becomes second -1 plus 0.5 and prints as @1969-12-31T23:59:59.500000Z.
            time_t t = static_cast<time_t>(std::floor(s));
            struct tm tm {};
            // The conversion is to UTC, which the closing 'Z' states, so the text does not depend
            // on the machine's time zone.
            gmtime_r(&t, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "@%Y-%m-%dT%H:%M:%S", &tm);
            out += buf;
            double frac = s - std::floor(s);
            if (frac > 0) {
                char f[16];
                std::snprintf(f, sizeof f, "%.6f", frac);
                out += f + 1;  // drop the leading 0
            }
            out += 'Z';
            break;
        }
        case Value::Kind::Array: {
            out += '(';
            bool first = true;
            for (const auto& e : v.asArray()) {
                if (!first) out += ", ";
                first = false;
                describe(out, e);
            }
            out += ')';
            break;
        }
        case Value::Kind::Dictionary: {
            out += '{';
            bool first = true;
            // The map iterates in key order, so equal dictionaries give the same text however they
            // were filled.
            for (const auto& [k, e] : v.asDictionary()) {
                if (!first) out += "; ";
                first = false;
                quote(out, k);
                out += " = ";
                describe(out, e);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(out, *this);
    return out;
}

const char* kindName(Value::Kind kind) {
    // Indexed by the enumerator's number, so the names must keep the order of Value::Kind. That
    // order must in turn match the alternatives of the variant, because kind() casts the variant's
    // index.
    static const char* names[] = {"nil",  "bool", "integer", "real",      "string",
                                  "data", "date", "array",   "dictionary"};
    return names[static_cast<int>(kind)];
}

}  // namespace foundation
