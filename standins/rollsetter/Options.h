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
// Without --ui the stand-in plays an update installation on standard output:
// progress lines, then "Optimizing", then
// --payload DIR      copies DIR's tree under --root PREFIX (default "/") first
// --after FIFO       waits for a line on FIFO, writes once more to standard output
//                    (the reader may be gone) and answers "done" on FIFO + ".done"
// --exit-status N    exits with N (default 0)
// --signal N         kills itself with signal N instead of exiting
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
    std::string payload;
    std::string root = "/";
    std::string after;
    int exitStatus = 0;
    int signal = 0;
};

// Parses argv; answers an error text, empty on success.
std::string parseOptions(int argc, char** argv, Options& out);
std::string usage();
// "STATE[:PROGRESS]"; false when it is not that.
bool parseStep(const std::string& text, Step& out);
