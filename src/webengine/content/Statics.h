// Process-wide state of the engine: the content-type rules every engine reads.
// The daemon sets the rule file once at start-up, before it serves connections;
// guesses only read the rules, so no lock guards a later replacement.
#pragma once

#include <memory>

#include "webengine/content/Magic.h"

namespace QOV {

class Statics {
  public:
    static Statics& getStatics();

    // The current rules; throws WebEngineException "Magic not configured" when none.
    Magic& magic();
    // Replaces the rules with those of the file at path (null or empty: the
    // installed file). A relative path is refused with a log line and changes
    // nothing: the daemon's working directory is nobody's choice of rule file.
    void setMagicPath(const char* path);

  private:
    Statics();
    std::unique_ptr<Magic> m_magic;
};

}  // namespace QOV
