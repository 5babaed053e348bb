// The settings-server stand-in as a child process of a test:
//
//     PrivateBus bus;
//     SettingsServerProcess server(storePath, {"com.zelmor.CommonPreferences"});
//
// The constructor returns once the server has registered its names and posted their
// start notifications; the destructor (or stop()) ends it by its pid with SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "StandinProcess.h"

namespace zelmor_test {

inline const std::string kSettingsServerPath = standinPath("settings-server/settings-server");

class SettingsServerProcess : public StandinProcess {
  public:
    SettingsServerProcess(const std::string& store, const std::vector<std::string>& serviceNames)
        : StandinProcess(kSettingsServerPath, arguments(store, serviceNames)) {}

  private:
    static std::vector<std::string> arguments(const std::string& store,
                                              const std::vector<std::string>& serviceNames) {
        std::vector<std::string> args{"--store", store};
        args.insert(args.end(), serviceNames.begin(), serviceNames.end());
        return args;
    }
};

}  // namespace zelmor_test
