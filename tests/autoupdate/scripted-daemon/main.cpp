// ZelmorAutoUpdateScripted: the update daemon with an engine that plays a script
// instead of updating, for the daemon's tests.
//
// Each job reads the file named by ZELMOR_ENGINE_SCRIPT (a resume job the same name
// with ".resume" added; without it a resume reports state 1), one step a line:
//
//     report STATE [more] [error=N] [kind=N] [url=TEXT] [item=TEXT] [bytes=D/T] [files=D/T]
//     await NAME      waits until the file NAME exists in ZELMOR_ENGINE_DIR (a hang
//                     limit later the job ends instead)
//
// and appends what happens to ZELMOR_ENGINE_TRACE, one line each: "job MODE",
// "resume STATE", "answer STATE A" and "end". A report answered with abort ends the
// job, as the real run does.
//
// ZELMOR_ENGINE_START_INTERVAL, when set, is the time in milliseconds a user's start
// from the world socket holds off its next one (a minute in the product).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "autoupdate/daemon/Daemon.h"
#include "support/WaitUntil.h"

using namespace autoupdate;

namespace {

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

void trace(const std::string& line) {
    std::ofstream(env("ZELMOR_ENGINE_TRACE"), std::ios::app) << line << "\n" << std::flush;
}

void setText(char (&field)[kLKTextBytes], const std::string& text) {
    memset(field, 0, sizeof field);
    strncpy(field, text.c_str(), sizeof field - 1);
}

// Plays `script`; answers false when a report was answered with abort.
void play(const std::string& script, uint32_t trigger, UpdateReporter& reporter) {
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "await") {
            std::string name;
            words >> name;
            std::string path = env("ZELMOR_ENGINE_DIR") + "/" + name;
            auto waited = zelmor_test::waitUntil([&] { return access(path.c_str(), F_OK) == 0; },
                                                 zelmor_test::kHangLimit, path);
            if (!waited) {
                // The test that was to release it has gone wrong: say so, end the job.
                trace(std::string("await: ") + waited.message());
                break;
            }
        } else if (verb == "report") {
            lk_status_record r{};
            bool more = false;
            words >> r.state;
            r.trigger = trigger;
            for (std::string w; words >> w;) {
                auto eq = w.find('=');
                std::string key = w.substr(0, eq),
                            value = eq == std::string::npos ? "" : w.substr(eq + 1);
                if (key == "more")
                    more = true;
                else if (key == "error")
                    r.error = static_cast<uint32_t>(std::stoul(value));
                else if (key == "kind")
                    r.server_kind = static_cast<uint32_t>(std::stoul(value));
                else if (key == "url")
                    setText(r.server_url, value);
                else if (key == "item")
                    setText(r.item_path, value);
                else if (key == "bytes")
                    sscanf(value.c_str(), "%u/%u", &r.done_bytes, &r.total_bytes);
                else if (key == "files")
                    sscanf(value.c_str(), "%u/%u", &r.done_files, &r.total_files);
            }
            uint8_t answer = reporter.report(&r, more);
            trace("answer " + std::to_string(r.state) + " " + std::to_string(answer));
            if (answer != kLKGoOn) break;
        }
    }
    trace("end");
}

class ScriptedEngine : public UpdateEngine {
  public:
    std::optional<Fatal> perform(uint32_t mode, const UpdatePreferences&,
                                 UpdateReporter& reporter) override {
        trace("job " + std::to_string(mode));
        play(env("ZELMOR_ENGINE_SCRIPT"), mode, reporter);
        return std::nullopt;
    }
    void resume(const lk_status_record& record, UpdateReporter& reporter) override {
        trace("resume " + std::to_string(record.state));
        std::string script = env("ZELMOR_ENGINE_SCRIPT") + ".resume";
        if (access(script.c_str(), F_OK) == 0) {
            play(script, kLKTriggerOwner, reporter);
            return;
        }
        lk_status_record r = record;
        r.state = kLKStatusUpdated;
        trace("answer 1 " + std::to_string(reporter.report(&r, false)));
        trace("end");
    }
};

}  // namespace

int main(int argc, char** argv) {
    ScriptedEngine engine;
    StatusLimits limits;
    if (std::string interval = env("ZELMOR_ENGINE_START_INTERVAL"); !interval.empty())
        limits.worldStartInterval = std::chrono::milliseconds(std::stoll(interval));
    return runDaemon(argc, argv, engine, limits);
}
