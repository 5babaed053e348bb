// reputation-daemon --rules FILE [--log FILE]
//
// Serves the reputation lookup protocol under its registered name, answering each
// job as the rules file says (see LookupRules.h), and posts the daemon's start
// notification; a finished job is announced from the owner of the name. Callers are
// authenticated as the system's services authenticate them. With --log, each lookup
// appends one line "<job or ->\t<query type>\t<address>\t<action>" to FILE.
// Writes "ready" once the name is registered; stops on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/StallUntilStopped.h"
#include "LookupRules.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "foundation/resources/FileBytes.h"
#include "services/ipc/KORConnectionAuthenticator.h"
#include "webd/protocol/QOVLYRProtocol.h"

using namespace foundation;

namespace {

constexpr size_t kMaxRulesBytes = 1 << 20;
// Finished jobs kept for fetching; the oldest go first.
constexpr size_t kMaxJobs = 65536;
// How long an "early" start answer is held back after its notification.
constexpr auto kEarlyHold = std::chrono::milliseconds(200);
constexpr const char* kRaisedError = "com.zelmor.lyrd.Error.Raised";

// Spells an action as the rules file does, for both the log line and the result's text.
const char* actionName(LookupRule::Action a) {
    switch (a) {
        case LookupRule::Action::Clean:
            return "clean";
        case LookupRule::Action::Block:
            return "block";
        case LookupRule::Action::Code:
            return "code";
        case LookupRule::Action::Refuse:
            return "refuse";
        case LookupRule::Action::Raise:
            return "raise";
        case LookupRule::Action::Stall:
            return "stall";
    }
    return "?";
}

// Starts from a clean answer and overrides only what the action changes. "code 7" thus gives
// return code 7 and high risk, but still an empty threat name and rule id "0".
Dictionary resultFor(const LookupRule& rule, int64_t queryType) {
    Dictionary r{{kLYRQueryTypeKey, queryType}, {kLyrReturnCodeKey, int64_t{0}},
                 {kLyrRiskLevelKey, "l"},       {kLyrDorvUriIdKey, "0"},
                 {kLyrThreatNameKey, ""},       {kLyrResultStringKey, actionName(rule.action)},
                 {kLyrMessageKey, ""}};
    if (rule.action == LookupRule::Action::Block) {
        r[kLyrRiskLevelKey] = kLyrRiskLevelHigh;
        r[kLyrThreatNameKey] = rule.threat;
        r[kLyrDorvUriIdKey] = rule.ruleId;
    } else if (rule.action == LookupRule::Action::Code) {
        r[kLyrReturnCodeKey] = rule.returnCode;
        r[kLyrRiskLevelKey] = kLyrRiskLevelHigh;
    }
    return r;
}

// Answers two kinds of call from one job table. A start call picks a rule, creates a job and
// returns its id; the result is filled in later through the run loop, or at once for an early
// rule, and a fetch call reads it by id. The table and its age queue are changed together and
// without a lock, so calls and timers must not run concurrently.
class ReputationDaemon {
  public:
    ReputationDaemon(RunLoop& loop, std::vector<LookupRule> rules, FILE* log)
        : loop_(loop),
          rules_(std::move(rules)),
          log_(log),
          service_(loop, kLYRServiceName, qovLYRProtocol(), &authenticator_,
                   [this](const dobj::Selector& sel, const Array& args,
                          const dobj::ChildConnection&) { return serve(sel, args); }) {
        KORConnectionAuthenticator::protect(service_);
    }

    // Kept apart from the constructor so that main can post it once the service object is
    // complete.
    void announceStart() { service_.post(kLYRStartedNotification, kLYRNotificationSender); }

  private:
    struct Job {
        Value result;  // nil until finished
        // Lives inside the job, so erasing a job from the table drops its timer with it.
        EventSource timer;
    };

    Value serve(const dobj::Selector& sel, const Array& args) {
        if (sel.name == kGetLyrQueryJobResults) {
            auto it = jobs_.find(args.at(0).stringOr(""));
            // An unknown or discarded id and an unfinished job both answer nil, so a caller cannot
            // tell them apart.
            return it == jobs_.end() ? Value() : it->second.result;
        }
        // Every selector other than the fetch is handled as a start, with the query type first and
        // the address second.
        int64_t type = args.at(0).integerOr(0);
        std::string address = args.at(1).stringOr("");
        LookupRule rule = matchLookupRule(rules_, address);
        std::string id;
        // Only actions that create a job use up a number, so ids run on without gaps: a refused
        // lookup between two clean ones leaves "LyrJob-1" and "LyrJob-2".
        if (rule.action != LookupRule::Action::Refuse && rule.action != LookupRule::Action::Raise &&
            rule.action != LookupRule::Action::Stall)
            id = "LyrJob-" + std::to_string(++jobsMade_);
        // Must precede the switch: raise leaves by an exception and stall does not return, so a
        // later call would miss both.
        logLookup(id, type, address, rule.action);
        switch (rule.action) {
            case LookupRule::Action::Refuse:
                return Value();
            case LookupRule::Action::Raise:
                throw dobj::Exception(kRaisedError, "as the rules say");
            case LookupRule::Action::Stall:
                // Ends the process when it is stopped and does not return, so control cannot run
                // on into the default case.
                stallUntilStopped();
            default:
                break;
        }
        startJob(id, rule, type);
        return id;
    }

    void startJob(const std::string& id, const LookupRule& rule, int64_t type) {
        // Drops the oldest started job, finished or not: with 65,536 held, the next start removes
        // the first. A discarded job may still have its finish step pending.
        if (order_.size() >= kMaxJobs) {
            jobs_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(id);
        // A map reference stays valid while other entries come and go, and the new entry's result
        // is nil until set below.
        Job& job = jobs_[id];
        Value result = resultFor(rule, type);
        bool notify = !rule.silent;
        // Early wins over a delay: with "delay=500 early" the 500 is not used. The result is
        // stored before the announcement, and the sleep holds back this call's return, and so the
        // start's answer, even when the rule is silent.
        if (rule.early) {
            job.result = result;
            if (notify) announce(id);
            std::this_thread::sleep_for(kEarlyHold);
            return;
        }
        // Captures copies of the id and result, since startJob's own variables are gone by the
        // time this runs. It looks the job up again because newer starts may have pushed it out;
        // then nothing is stored or announced.
        auto finish = [this, id, result, notify] {
            auto it = jobs_.find(id);
            if (it == jobs_.end()) return;
            // Set before the announcement, so a listener that fetches in response finds the result
            // rather than nil.
            it->second.result = result;
            it->second.timer = {};
            if (notify) announce(id);
        };
        if (rule.delayMs > 0)
            job.timer = loop_.addTimer(std::chrono::milliseconds(rule.delayMs), finish);
        else
            loop_.defer(finish);  // after the start's answer has gone out
    }

    void announce(const std::string& id) {
        // Carries only the job id; the listener has to fetch the result with a separate call.
        service_.post(kLYRResponseNotification, kLYRNotificationSender, {{kLyrJobIdKey, id}});
    }

    void logLookup(const std::string& id, int64_t type, const std::string& address,
                   LookupRule::Action action) {
        if (!log_) return;
        fprintf(log_, "%s\t%lld\t%s\t%s\n", id.empty() ? "-" : id.c_str(),
                static_cast<long long>(type), address.c_str(), actionName(action));
        // Flushed per line so a reader can follow along, and because a stalled daemon ends through
        // _exit, which does not write out buffered output.
        fflush(log_);
    }

    RunLoop& loop_;
    std::vector<LookupRule> rules_;
    FILE* log_;
    // Declared before service_, which is given its address on construction; members are destroyed
    // in reverse order, so it also outlives the service.
    KORConnectionAuthenticator authenticator_;
    dobj::Service service_;
    std::map<std::string, Job> jobs_;
    // Ids in start order, the same set as the keys of jobs_; add and remove in both together.
    std::deque<std::string> order_;
    uint64_t jobsMade_ = 0;
};

int usage() {
    fprintf(stderr, "usage: reputation-daemon --rules FILE [--log FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string rulesPath, logPath;
    for (int i = 1; i < argc; ++i) {
        // A switch given last without its value fails this test and ends in the usage message.
        if (strcmp(argv[i], "--rules") == 0 && i + 1 < argc)
            rulesPath = argv[++i];
        else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            logPath = argv[++i];
        else
            return usage();
    }
    if (rulesPath.empty()) return usage();
    auto text = readFileBytes(rulesPath, kMaxRulesBytes);
    if (!text) {
        fprintf(stderr, "reputation-daemon: %s\n", text.error().c_str());
        return 1;
    }
    std::string error;
    auto rules = parseLookupRules(text.value(), error);
    if (!rules) {
        fprintf(stderr, "reputation-daemon: %s: %s\n", rulesPath.c_str(), error.c_str());
        return 1;
    }
    FILE* log = nullptr;
    if (!logPath.empty() && !(log = fopen(logPath.c_str(), "ae"))) {
        perror(logPath.c_str());
        return 1;
    }
    try {
        RunLoop& loop = RunLoop::current();
        auto term = loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(0); });
        auto intr = loop.addSignal(SIGINT, [&](const signalfd_siginfo&) { loop.stop(0); });
        // Built before "ready" is printed, so a failure that throws here exits with status 1 and
        // whoever waits for that word does not see it.
        ReputationDaemon daemon(loop, std::move(*rules), log);
        daemon.announceStart();
        printf("ready\n");
        // Output to a pipe is buffered in full, so without this the word would stay unseen while
        // the loop runs.
        fflush(stdout);
        int rc = loop.run();
        // The daemon object still exists here and holds this pointer, but the loop has ended, so
        // no more lookups are logged.
        if (log) fclose(log);
        return rc;
    } catch (const std::exception& e) {
        fprintf(stderr, "reputation-daemon: %s\n", e.what());
        return 1;
    }
}
