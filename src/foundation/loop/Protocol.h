// Distributed-objects protocols: a static table of selectors per protocol, checked on
// both ends of a call.
//
// Naming rules (fixed, since peers and bus policies depend on them):
// - a selector becomes a bus member by writing each ':' as '_'
//   ("setObject:forKey:sender:" -> "setObject_forKey_sender_");
// - a protocol becomes the bus interface "com.zelmor.do." + protocol name;
// - the root object of every service lives at the object path kRootObjectPath.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/Value.h"

namespace foundation::dobj {

inline constexpr const char* kRootObjectPath = "/com/zelmor/do/root";
inline constexpr const char* kInterfacePrefix = "com.zelmor.do.";

// Argument and result types. Object kinds (Object, String, Array, Dictionary, Data)
// also accept nil; Integer, Float, Double and Bool do not.
enum class Type { Void, Object, String, Array, Dictionary, Data, Integer, Float, Double, Bool };

struct Argument {
    Type type;
    // Values always travel as copies over the bus; the flag records what the
    // protocol declares ("in, by copy") so that the table reads like the declaration.
    bool byCopy = false;
};

struct Selector {
    std::string name;                 // "objectForKey:"
    std::vector<Argument> arguments;  // one per ':' in the name
    Type result = Type::Void;
    bool oneway = false;  // returns at once, reports nothing
};

class Protocol {
  public:
    Protocol(std::string name, std::vector<Selector> selectors);

    const std::string& name() const { return name_; }
    const std::string& interfaceName() const { return interface_; }
    const std::vector<Selector>& selectors() const { return selectors_; }
    const Selector* find(std::string_view selector) const;
    const Selector* findMember(std::string_view member) const;

    // The protocols known to this process, by name; a protocol is known once it was
    // registered (normally by a static Registration beside its table).
    static const Protocol* named(std::string_view name);
    struct Registration {
        explicit Registration(const Protocol& p);
    };

  private:
    std::string name_;
    std::string interface_;
    std::vector<Selector> selectors_;
};

std::string memberForSelector(std::string_view selector);

// Whether `v` may travel as a `type`; numbers of the other numeric kind are accepted
// for Float and Double.
bool accepts(Type type, const Value& v);
// `v` as it travels for `type` (an Integer for a Double argument becomes a Real).
Value coerce(Type type, Value v);
// Checks the arguments of one call; answers an empty text or the reason of refusal.
std::string checkArguments(const Selector& sel, const Array& args);

}  // namespace foundation::dobj
