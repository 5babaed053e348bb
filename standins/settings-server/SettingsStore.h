// The settings of the stand-in settings server: one dictionary per domain (keyed by
// the domain's service name) in one property-list file, plus defaults registered by
// clients, which live only in memory.
#pragma once

#include <string>

#include "foundation/core/Value.h"
#include "foundation/loop/Protocol.h"

class SettingsStore {
  public:
    // Reads `path` when it exists; a file that cannot be read or is not a dictionary
    // of dictionaries is an error (std::runtime_error), so that nothing is lost by
    // writing over it.
    explicit SettingsStore(std::string path);

    // Serves one call for `domain`. `changedKeys` receives the keys a call changed.
    foundation::Value serve(const std::string& domain, const foundation::dobj::Selector& selector,
                            const foundation::Array& args, foundation::Array& changedKeys);

  private:
    foundation::Value lookup(const std::string& domain, const std::string& key) const;
    void save();

    std::string path_;
    foundation::Dictionary domains_;   // domain -> settings
    foundation::Dictionary defaults_;  // domain -> registered defaults
};
