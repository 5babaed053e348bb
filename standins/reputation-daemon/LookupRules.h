// The reputation stand-in's rules: how it answers a lookup, chosen by the first rule
// whose pattern occurs in the looked-up URL or address.
//
// One rule per line; blank lines and lines starting with '#' are ignored:
//
//     PATTERN ACTION [ARGUMENTS] [OPTIONS]
//
// PATTERN is "*" (any address) or a text that must occur in the address. Actions:
//     clean                     return code 0, risk "l"
//     block THREAT RULE-ID      return code 0, risk "h", the threat and the
//                               hexadecimal rule id (a text, sent as it stands)
//     code N                    return code N with risk "h": a lookup without a
//                               verdict, whatever its risk level says
//     refuse                    no job: the start answers nil
//     raise                     the start call fails with a bus error
//     stall                     the start call is never answered (the stand-in serves
//                               nothing more until it is stopped)
// Options of a job (after the action):
//     delay=MS                  the job finishes MS milliseconds after it started;
//                               until then its result is nil
//     silent                    no notification when the job finishes
//     early                     the notification is posted before the start is answered,
//                               which is then held back a moment
// An address no rule matches is clean.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LookupRule {
    enum class Action { Clean, Block, Code, Refuse, Raise, Stall };
    std::string pattern;
    Action action = Action::Clean;
    std::string threat;
    std::string ruleId;
    int64_t returnCode = 0;
    int64_t delayMs = 0;
    bool silent = false;
    bool early = false;
};

// Parses the rules text; on a bad line answers nullopt and sets `error` to what is wrong.
std::optional<std::vector<LookupRule>> parseLookupRules(const std::string& text,
                                                        std::string& error);

// The first rule that matches `address`, or a clean rule.
LookupRule matchLookupRule(const std::vector<LookupRule>& rules, const std::string& address);
