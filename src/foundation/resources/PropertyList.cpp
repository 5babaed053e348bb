/*
 * Converts property lists in XML and binary form to and from Value trees by way of libplist.
 * Reading passes a size limit, a shape check on the raw bytes and the library's parser before
 * fromNode() copies the node tree into a Value; writing lets toNode() build a tree and then
 * renders it. Both walks are recursive, bounded by kMaxPropertyListDepth, and report trouble by
 * throwing ConversionError, which the public functions return as a failure text. The file
 * functions add the file access and see that errors name the path.
 */
#include "foundation/resources/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "foundation/core/Utf8.h"
#include "foundation/resources/FileBytes.h"
#include "foundation/resources/PropertyListShape.h"

namespace foundation {

namespace {

// Property-list dates count from 2001-01-01T00:00:00Z; Date counts from 1970.
constexpr double kReferenceDate = 978307200.0;

// plist_free() frees a node with everything below it, so a Node may hold only a root or a tree not
// yet attached. Nodes borrowed from a container stay plain plist_t.
struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

// For memory the library allocates and leaves to the caller, such as copies of keys and strings
// and the dictionary iterator.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocFree>;

// Thrown inside the conversions only; the public functions turn it into a Result.
struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "/a/3/b": where in the value a problem lies, for error texts.
std::string child(const std::string& path, const std::string& name) {
    return path + "/" + name;
}
// The root's path is kept empty so that child() gives "/a" and not "//a"; only here does it become
// "/" for display.
std::string where(const std::string& path) {
    return path.empty() ? "/" : path;
}

Value fromNode(plist_t node, size_t depth);

Value fromArray(plist_t node, size_t depth) {
    Array items;
    uint32_t n = plist_array_get_size(node);
    items.reserve(n);
    for (uint32_t k = 0; k < n; ++k)
        items.push_back(fromNode(plist_array_get_item(node, k), depth + 1));
    return Value(std::move(items));
}

Value fromDictionary(plist_t node, size_t depth) {
    Dictionary members;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    Malloced<void> iter(it);
    for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        // A null item marks the end. The key is a copy this loop has to free on each turn, while
        // the item still belongs to the dictionary.
        plist_dict_next_item(node, it, &rawKey, &item);
        Malloced<char> key(rawKey);
        if (!item) break;
        // If a key comes up twice, the later value wins.
        members.insert_or_assign(key ? std::string(key.get()) : std::string(),
                                 fromNode(item, depth + 1));
    }
    return Value(std::move(members));
}

// Copies a node and what lies below it into a Value that no longer depends on the tree. The root
// has depth 0 and leaves count too: with a limit of N, a value at depth N is read and one at N + 1
// throws.
Value fromNode(plist_t node, size_t depth) {
    if (!node) throw ConversionError("missing value");
    if (depth > kMaxPropertyListDepth) throw ConversionError("containers nested too deep");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // This cast undoes the one in toNode(): -1 is handed to the library as
            // 18446744073709551615 and becomes -1 again here.
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING)
                plist_get_string_val(node, &s);
            else
                plist_get_key_val(node, &s);
            Malloced<char> owned(s);
            return Value(std::string(s ? s : ""));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Malloced<char> owned(bytes);
            const auto* p = reinterpret_cast<const uint8_t*>(bytes);
            return Value(p ? Data(p, p + length) : Data());
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // The library answers the whole seconds truncated towards zero and the
            // fraction without its sign, so a date before the reference date has
            // its fraction below the seconds. (Within the second before the
            // reference date the sign is lost; such dates read as after it.)
            double fraction = std::abs(usec) / 1e6;
            // For example, sec = -1 and usec = 750000 stand for 1.75 seconds before the reference
            // date; adding the fraction would give 0.25 seconds before it.
            return Value(Date{kReferenceDate + sec + (sec < 0 ? -fraction : fraction)});
        }
        case PLIST_ARRAY:
            return fromArray(node, depth);
        case PLIST_DICT:
            return fromDictionary(node, depth);
        case PLIST_UID: {
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            // Value has no kind for a UID, so it becomes a dictionary with one member. toNode()
            // does not turn that back into a UID node but writes an ordinary dictionary.
            return Value(Dictionary{{"CF$UID", Value(static_cast<int64_t>(uid))}});
        }
        default:
            throw ConversionError("value of unknown type");
    }
}

// A std::string can hold a NUL, but the library takes C strings and would stop there, losing the
// rest of the text.
bool holdsNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// Text the writer can hand to the library unchanged, or the reason it cannot.
const char* textProblem(const std::string& s) {
    if (holdsNul(s)) return "holds a NUL character";
    // The library re-encodes text for the binary form and would mangle anything
    // that is not well-formed UTF-8 without a word.
    if (!isUtf8(s)) return "is not UTF-8";
    return nullptr;
}

// The XML form keeps whole seconds; dates for it are cut to the second before, so
// that a date never moves forward.
struct WriteOptions {
    // When set, 1.75 seconds after the reference date is written as 1, and 1.75 seconds before it
    // as -2.
    bool wholeSeconds = false;
};

// Builds a tree that the caller owns. The path serves only the error texts, and depth is counted
// as in fromNode(). When a nested call throws, the Node objects on the stack free what was built
// so far.
Node toNode(const Value& v, const std::string& path, size_t depth, WriteOptions options) {
    if (depth > kMaxPropertyListDepth)
        throw ConversionError(where(path) + ": containers nested more than " +
                              std::to_string(kMaxPropertyListDepth) + " deep");
    switch (v.kind()) {
        case Value::Kind::Nil:
            throw ConversionError(where(path) + ": nil has no property-list form");
        case Value::Kind::Bool:
            return Node(plist_new_bool(v.asBool() ? 1 : 0));
        case Value::Kind::Integer:
            return Node(plist_new_uint(static_cast<uint64_t>(v.asInteger())));
        case Value::Kind::Real:
            return Node(plist_new_real(v.asReal()));
        case Value::Kind::String:
            if (const char* problem = textProblem(v.asString()))
                throw ConversionError(where(path) + ": string " + problem);
            return Node(plist_new_string(v.asString().c_str()));
        case Value::Kind::Data: {
            const Data& d = v.asData();
            return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case Value::Kind::Date: {
            double t = v.asDate().seconds - kReferenceDate;
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused too. The range is what a 32-bit count of seconds can hold, which the cast
            // below depends on.
            if (!(t >= -2147483648.0 && t < 2147483648.0))
                throw ConversionError(where(path) + ": date out of the property-list range");
            // Rounding down keeps the fraction from going negative: t = -1.75 gives whole = -2 and
            // usec = 250000, which add up to -1.75 again.
            double whole = std::floor(t);
            auto sec = static_cast<int32_t>(whole);
            auto usec =
                options.wholeSeconds ? 0 : static_cast<int32_t>(std::lround((t - whole) * 1e6));
            // Rounding can fill up the second: t = 4.9999997 gives sec = 4 and usec = 1000000,
            // which is carried over to sec = 5 and usec = 0.
            if (usec >= 1000000) {
                ++sec;
                usec -= 1000000;
            }
            return Node(plist_new_date(sec, usec));
        }
        case Value::Kind::Array: {
            Node array(plist_new_array());
            const Array& items = v.asArray();
            // The array takes ownership of each appended node, hence the release(); a Node that
            // kept it would free it a second time.
            for (size_t k = 0; k < items.size(); ++k)
                plist_array_append_item(
                    array.get(),
                    toNode(items[k], child(path, std::to_string(k)), depth + 1, options).release());
            return array;
        }
        case Value::Kind::Dictionary: {
            Node dict(plist_new_dict());
            for (const auto& [key, member] : v.asDictionary()) {
                // Keys need the same test as strings. Two keys that differ only after a NUL would
                // otherwise reach the library as one and the same key.
                if (const char* problem = textProblem(key))
                    throw ConversionError(where(path) + ": key " + problem);
                plist_dict_set_item(dict.get(), key.c_str(),
                                    toNode(member, child(path, key), depth + 1, options).release());
            }
            return dict;
        }
    }
    // Each case above returns or throws, so only a kind without a case gets here.
    throw ConversionError(where(path) + ": value of unknown kind");
}

}  // namespace

// What plist_is_binary() does not recognise is treated as XML, so input that is neither form fails
// with an XML error.
Result<Value> readPropertyList(std::string_view bytes) {
    using R = Result<Value>;
    if (bytes.empty()) return R::failure("empty property list");
    if (bytes.size() > kMaxPropertyListBytes)
        return R::failure("property list larger than " + std::to_string(kMaxPropertyListBytes) +
                          " bytes");
    // The parser gets a NUL-terminated copy, so that it cannot read past the end
    // even where it looks for a terminator.
    std::string text(bytes);
    // The library takes 32-bit lengths. The size test above keeps this cast exact as long as
    // kMaxPropertyListBytes stays below 2^32.
    auto length = static_cast<uint32_t>(text.size());
    plist_t raw = nullptr;
    if (plist_is_binary(text.data(), length)) {
        // The shape is checked before parsing because the depth test in fromNode() comes only
        // after the library has built the whole tree. Binary containers can share objects by
        // reference, so a small input can describe a much larger tree; here node and byte limits
        // are passed along with the depth.
        Status shape = checkBinaryPropertyListShape(
            text, {kMaxPropertyListDepth, kMaxPropertyListNodes, kMaxPropertyListBytes});
        if (!shape) return R::failure("binary property list: " + shape.error);
        plist_from_bin(text.data(), length, &raw);
        if (!raw) return R::failure("binary property list: malformed");
    } else {
        Status shape = checkXmlPropertyListShape(text, kMaxPropertyListDepth);
        if (!shape) return R::failure("XML property list: " + shape.error);
        plist_from_xml(text.data(), length, &raw);
        if (!raw) return R::failure("XML property list: malformed");
    }
    // Takes ownership at once, so the tree is freed on both the normal and the failing way out.
    Node root(raw);
    try {
        return R::success(fromNode(root.get(), 0));
    } catch (const ConversionError& e) {
        return R::failure(std::string("property list: ") + e.what());
    }
}

Result<Value> readPropertyListFile(const std::string& path) {
    Result<std::string> bytes = readFileBytes(path, kMaxPropertyListBytes);
    // readFileBytes() already names the path in its errors, so this one is passed on as it is; the
    // parser's errors below get the path added.
    if (!bytes) return Result<Value>::failure(bytes.error());
    Result<Value> v = readPropertyList(bytes.value());
    if (!v) return Result<Value>::failure(path + ": " + v.error());
    return v;
}

Result<std::string> writePropertyList(const Value& value, PropertyListFormat format) {
    using R = Result<std::string>;
    Node root;
    try {
        root = toNode(value, "", 0, {format == PropertyListFormat::Xml});
    } catch (const ConversionError& e) {
        return R::failure(e.what());
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PropertyListFormat::Xml) {
        plist_to_xml(root.get(), &out, &length);
        // Each output form has its own free function in the library, and owned calls it after the
        // text has been copied.
        std::unique_ptr<char, void (*)(char*)> owned(out, plist_to_xml_free);
        if (!out) return R::failure("cannot render the XML property list");
        return R::success(std::string(out, length));
    }
    plist_to_bin(root.get(), &out, &length);
    std::unique_ptr<char, void (*)(char*)> owned(out, plist_to_bin_free);
    if (!out) return R::failure("cannot render the binary property list");
    // The length has to be given, since binary output may contain zero bytes that would end a C
    // string early.
    return R::success(std::string(out, length));
}

// The value is rendered completely before the file is touched, so one that cannot be converted
// leaves the existing file as it was.
Status writePropertyListFile(const std::string& path, const Value& value,
                             PropertyListFormat format) {
    Result<std::string> bytes = writePropertyList(value, format);
    if (!bytes) return Status::failure(path + ": " + bytes.error());
    return writeFileAtomically(path, bytes.value());
}

}  // namespace foundation
