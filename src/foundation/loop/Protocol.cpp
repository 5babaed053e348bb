/*
 * Holds the selector tables that describe remote calls and checks call values against them. A
 * Protocol validates its whole table on construction, so a lookup by selector or by bus member has
 * at most one match. Registration enters a protocol in a process-wide map under a mutex, which
 * named() also takes. checkArguments() tests a call's values through accepts(), while coerce()
 * adapts integers to floating-point types.
 */
#include "foundation/loop/Protocol.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/loop/Bus.h"

namespace foundation::dobj {

namespace {
// Holds plain pointers and never drops an entry, so a registered protocol must outlive every later
// lookup.
struct Registry {
    std::mutex lock;
    std::map<std::string, const Protocol*, std::less<>> byName;
};
// Built on the first call, so a static Registration in another source file works whatever the
// order of static initialisation.
Registry& registry() {
    static Registry* r = new Registry;  // lives for the process; never torn down
    return *r;
}
}  // namespace

std::string memberForSelector(std::string_view selector) {
    std::string m(selector);
    std::replace(m.begin(), m.end(), ':', '_');
    return m;
}

Protocol::Protocol(std::string name, std::vector<Selector> selectors)
    : name_(std::move(name)),
      interface_(kInterfacePrefix + name_),
      selectors_(std::move(selectors)) {
    for (size_t i = 0; i < selectors_.size(); ++i) {
        const auto& s = selectors_[i];
        if (static_cast<size_t>(std::count(s.name.begin(), s.name.end(), ':')) !=
            s.arguments.size())
            throw std::logic_error("selector " + s.name + " does not match its arguments");
        if (s.oneway && s.result != Type::Void)
            throw std::logic_error("one-way selector " + s.name + " has a result");
        // Compares members, not selectors: "set:" and "set_" both become "set_", and findMember()
        // could not tell them apart. This also refuses plain duplicates.
        for (size_t j = 0; j < i; ++j)
            if (memberForSelector(selectors_[j].name) == memberForSelector(s.name))
                throw std::logic_error("selectors " + s.name + " and " + selectors_[j].name +
                                       " share a bus member");
    }
}

const Selector* Protocol::find(std::string_view selector) const {
    for (const auto& s : selectors_)
        if (s.name == selector) return &s;
    return nullptr;
}

// Converts each selector forward, since a '_' in a member may come from ':' or from '_'. The
// result points into this protocol's own table.
const Selector* Protocol::findMember(std::string_view member) const {
    for (const auto& s : selectors_)
        if (memberForSelector(s.name) == member) return &s;
    return nullptr;
}

const Protocol* Protocol::named(std::string_view name) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

Protocol::Registration::Registration(const Protocol& p) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // A second protocol of the same name replaces the first.
    r.byName[p.name()] = &p;
}

bool accepts(Type type, const Value& v) {
    switch (type) {
        case Type::Void:
            return v.isNil();
        case Type::Object:
            return true;
        case Type::String:
            return v.isNil() || v.isString();
        case Type::Array:
            return v.isNil() || v.isArray();
        case Type::Dictionary:
            return v.isNil() || v.isDictionary();
        case Type::Data:
            return v.isNil() || v.isData();
        case Type::Integer:
            return v.isInteger();
        case Type::Float:
        case Type::Double:
            return v.isNumber();
        case Type::Bool:
            return v.isBool();
    }
    return false;
}

// An Integer 3 becomes 3.0 for Float or Double; other values pass unchanged and unchecked.
Value coerce(Type type, Value v) {
    if ((type == Type::Float || type == Type::Double) && v.isInteger())
        return Value(static_cast<double>(v.asInteger()));
    return v;
}

std::string checkArguments(const Selector& sel, const Array& args) {
    // Must come first: it keeps the index into sel.arguments within range below.
    if (args.size() != sel.arguments.size())
        return sel.name + " takes " + std::to_string(sel.arguments.size()) + " argument(s), got " +
               std::to_string(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (!accepts(sel.arguments[i].type, args[i]))
            return sel.name + " argument " + std::to_string(i + 1) + " may not be " +
                   kindName(args[i].kind());
        // A depth of exactly kMaxArgumentDepth still passes.
        if (busDepth(args[i]) > kMaxArgumentDepth)
            return sel.name + " argument " + std::to_string(i + 1) + " is nested too deeply";
    }
    return {};
}

}  // namespace foundation::dobj
