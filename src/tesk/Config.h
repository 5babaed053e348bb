// The engine's configuration: every name a host may set or read, its value type,
// its starting value and whether the engine acts on it or only keeps it (listed
// in README.md). Values are kept as text, as they travel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatTypes.h"

namespace tesk {

enum class Effect {
    Applied,  // changes what the engine does
    Stored,   // kept and answered, no effect in this engine
};

struct ConfigDef {
    const char* name;
    U32 type;
    const char* initial;
    Effect effect;
};

const std::vector<ConfigDef>& configTable();

class Config {
  public:
    Config();

    HRESULT set(const char* name, U32 type, const char* value);
    HRESULT get(const char* name, U32 type, U32 size, TCHAR* buffer, U32* needed) const;

    // Values for the engine's own use (no checks: the names are the engine's).
    const std::string& text(std::string_view name) const;
    bool on(std::string_view name) const { return text(name) != "0" && !text(name).empty(); }
    U32 number(std::string_view name) const;
    // Moves on with every value written, so that what is derived from the values
    // can be kept until one of them changes.
    U64 generation() const { return generation_; }

  private:
    int find(std::string_view name) const;
    HRESULT setOne(int index, const char* value);
    HRESULT setGroup(std::string_view group, const char* value);

    std::vector<std::string> values_;
    U64 generation_ = 0;
};

// Option groups (type 9) and their members.
struct ConfigGroup {
    const char* name;
    std::vector<const char*> members;
};
const std::vector<ConfigGroup>& configGroups();

}  // namespace tesk
