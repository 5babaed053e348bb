// scan-server --patterns FILE
//
// Serves the scan protocol under both pools' names. A request whose body holds the
// text of a threat line is infected ("ScanResult" 4 and the threat's name); any other
// is clean ("ScanResult" 0). Once a scan is done its result can be fetched by its
// identifier and "com.zelmor.scanserver.notification.ScanResults" names it. Callers
// are authenticated as the system's services authenticate them.
//
// Pattern file, one line each ('#' starts a comment line; TEXT is the rest of the line):
//     threat NAME TEXT     a body holding TEXT is infected with NAME
//     raise TEXT           scan: fails with a bus error for a body holding TEXT
//     stall TEXT           scan: is never answered for a body holding TEXT (the server
//                          serves nothing more until it is stopped)
//     early NAME TEXT      infected as with threat, but the notification is posted
//                          before scan: is answered, which is then held back a moment
// Writes "ready" once both names are registered; stops on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/StallUntilStopped.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "foundation/resources/FileBytes.h"
#include "services/ipc/KORConnectionAuthenticator.h"
#include "webd/protocol/QOVScanProtocol.h"

using namespace foundation;

namespace {

constexpr size_t kMaxPatternBytes = 1 << 20;
constexpr size_t kMaxResults = 65536;
constexpr const char* kNotificationObject = "com.zelmor.scanserver";
constexpr const char* kRaisedError = "com.zelmor.scanserver.Error.Raised";
// How long an "early" scan's answer is held back after its notification.
constexpr auto kEarlyHold = std::chrono::milliseconds(200);

struct Pattern {
    enum class Kind { Threat, Early, Raise, Stall };
    Kind kind;
    std::string name;
    std::string text;
};

bool parsePatterns(const std::string& text, std::vector<Pattern>& out, std::string& error) {
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream in(line);
        std::string kind;
        if (!(in >> kind) || kind[0] == '#') continue;
        Pattern p;
        if (kind == "threat" || kind == "early") {
            p.kind = kind == "threat" ? Pattern::Kind::Threat : Pattern::Kind::Early;
            in >> p.name;
        } else if (kind == "raise") {
            p.kind = Pattern::Kind::Raise;
        } else if (kind == "stall") {
            p.kind = Pattern::Kind::Stall;
        } else {
            error = "line " + std::to_string(number) + ": unknown kind '" + kind + "'";
            return false;
        }
        std::getline(in >> std::ws, p.text);
        if (p.text.empty()) {
            error = "line " + std::to_string(number) + ": no text";
            return false;
        }
        out.push_back(std::move(p));
    }
    return true;
}

class ScanServer {
  public:
    ScanServer(RunLoop& loop, std::vector<Pattern> patterns)
        : loop_(loop), patterns_(std::move(patterns)) {
        for (const char* name : {kWebScanServiceName, kOnDemandScanServiceName}) {
            auto service = std::make_unique<dobj::Service>(
                loop, name, qovScanProtocol(), &authenticator_,
                [this, index = services_.size()](const dobj::Selector& sel, const Array& args,
                                                 const dobj::ChildConnection&) {
                    return serve(*services_[index], sel, args);
                });
            KORConnectionAuthenticator::protect(*service);
            services_.push_back(std::move(service));
        }
    }

  private:
    Value serve(dobj::Service& service, const dobj::Selector& sel, const Array& args) {
        if (sel.name == kGetScanResultsForId) {
            auto it = results_.find(args.at(0).stringOr(""));
            return it == results_.end() ? Value() : Value(it->second);
        }
        if (sel.name != kScanSelector) return true;  // updateData, setGlobalOptions:forSetting:
        const Value& request = args.at(0);
        std::string id = request[kScanRequestScanID].stringOr("");
        if (id.empty())
            throw dobj::Exception(dobj::errors::kInvalidArgument, "a scan request needs a scanID");
        const Value& buffer = request[kScanRequestNetworkBuffer];
        std::string_view body;
        if (buffer.isData())
            body = {reinterpret_cast<const char*>(buffer.asData().data()), buffer.asData().size()};
        Dictionary result{{kScanResultKey, int64_t{0}}};
        bool early = false;
        for (const auto& p : patterns_) {
            if (body.find(p.text) == std::string_view::npos) continue;
            if (p.kind == Pattern::Kind::Raise)
                throw dobj::Exception(kRaisedError, "as the patterns say");
            if (p.kind == Pattern::Kind::Stall) stallUntilStopped();
            result = {{kScanResultKey, kScanResultThreatFound}, {kScanThreatKey, p.name}};
            early = p.kind == Pattern::Kind::Early;
            break;
        }
        store(id, std::move(result));
        if (early) {
            service.post(kScanResultsNotification, kNotificationObject, {{kScanIdKey, id}});
            std::this_thread::sleep_for(kEarlyHold);
            return Value();
        }
        // Announced after the scan's answer has gone out.
        loop_.defer([&service, id] {
            service.post(kScanResultsNotification, kNotificationObject, {{kScanIdKey, id}});
        });
        return Value();
    }

    void store(const std::string& id, Dictionary result) {
        if (results_.find(id) == results_.end()) {
            if (order_.size() >= kMaxResults) {
                results_.erase(order_.front());
                order_.pop_front();
            }
            order_.push_back(id);
        }
        results_[id] = std::move(result);
    }

    RunLoop& loop_;
    std::vector<Pattern> patterns_;
    KORConnectionAuthenticator authenticator_;
    std::vector<std::unique_ptr<dobj::Service>> services_;
    std::map<std::string, Dictionary> results_;
    std::deque<std::string> order_;
};

int usage() {
    fprintf(stderr, "usage: scan-server --patterns FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "--patterns") != 0) return usage();
    auto text = readFileBytes(argv[2], kMaxPatternBytes);
    if (!text) {
        fprintf(stderr, "scan-server: %s\n", text.error().c_str());
        return 1;
    }
    std::vector<Pattern> patterns;
    std::string error;
    if (!parsePatterns(text.value(), patterns, error)) {
        fprintf(stderr, "scan-server: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    try {
        RunLoop& loop = RunLoop::current();
        auto term = loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(0); });
        auto intr = loop.addSignal(SIGINT, [&](const signalfd_siginfo&) { loop.stop(0); });
        ScanServer server(loop, std::move(patterns));
        printf("ready\n");
        fflush(stdout);
        return loop.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "scan-server: %s\n", e.what());
        return 1;
    }
}
