// The stand-in deployer's command line, as a table of switches so that a new one is
// one row and one field.
//
//     Rollsetter --install [--ui] [--service-name NAME] [--object PATH]
//                [--script STEPS] [--step-ms N] [--commands PATH]
//
// --install          install (required)
// --ui               serve the installation status service for a front-end
// --service-name     the status service's name (default kDefaultServiceName)
// --object           the object of the notifications (default: this program's folder,
//                    which is the front-end's folder, as the deployer lies beside it)
// --script           steps played one after another, "STATE[:PROGRESS]" separated by
//                    commas, e.g. "11,15:40,15:100,0"; the main work ends after the last
// --step-ms          milliseconds between steps (default 300)
// --commands         a FIFO of line commands (see ScriptedController.h); its end stops
//                    the stand-in
#pragma once

#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kDefaultServiceName = "com.zelmor.installer.deployer.status";

struct Step {
    int state = 0;
    std::optional<long long> progress;
};

struct Options {
    bool install = false;
    bool ui = false;
    std::string serviceName = kDefaultServiceName;
    std::string object;
    std::vector<Step> script;
    int stepMs = 300;
    std::string commands;
};

// Parses argv; answers an error text, empty on success.
std::string parseOptions(int argc, char** argv, Options& out);
std::string usage();
// "STATE[:PROGRESS]"; false when it is not that.
bool parseStep(const std::string& text, Step& out);
