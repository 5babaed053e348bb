/*
 * Turns the rules text into a list of rules and picks the one for an address. Each line is one
 * stream read in order: pattern, action with its arguments, then options, so the helpers must run
 * in that sequence. They share the error string and take its being empty as success, so a caller
 * must pass it in empty.
 */
#include "LookupRules.h"

#include <sstream>

namespace {
bool parseInteger(const std::string& s, int64_t& out) {
    try {
        size_t used = 0;
        out = std::stoll(s, &used, 10);
        // The whole word must be a number: "12x" stops after 2 of 3 characters and fails, though
        // out already holds 12. stoll throws on no digits or overflow, which also ends as false.
        return used == s.size();
    } catch (const std::exception&) {
        return false;
    }
}

bool parseAction(std::istringstream& in, LookupRule& rule, std::string& error) {
    std::string action;
    in >> action;
    if (action == "clean") {
        rule.action = LookupRule::Action::Clean;
    } else if (action == "block") {
        rule.action = LookupRule::Action::Block;
        // Both arguments are single words: in "block A B 1F" the rule id is "B", and "1F" is then
        // refused as an option.
        if (!(in >> rule.threat >> rule.ruleId)) error = "block needs THREAT RULE-ID";
    } else if (action == "code") {
        rule.action = LookupRule::Action::Code;
        std::string n;
        if (!(in >> n) || !parseInteger(n, rule.returnCode)) error = "code needs a number";
    } else if (action == "refuse") {
        rule.action = LookupRule::Action::Refuse;
    } else if (action == "raise") {
        rule.action = LookupRule::Action::Raise;
    } else if (action == "stall") {
        rule.action = LookupRule::Action::Stall;
    } else {
        error = "unknown action '" + action + "'";
    }
    return error.empty();
}

// The delay branch has an empty body because its condition already stores the number. "delay=-5"
// and "delay=x" fail that condition and end as unknown options.
bool parseOption(const std::string& option, LookupRule& rule, std::string& error) {
    if (option == "silent") {
        rule.silent = true;
    } else if (option == "early") {
        rule.early = true;
    } else if (option.rfind("delay=", 0) == 0 && parseInteger(option.substr(6), rule.delayMs) &&
               rule.delayMs >= 0) {
    } else {
        error = "unknown option '" + option + "'";
    }
    return error.empty();
}
}  // namespace

std::optional<std::vector<LookupRule>> parseLookupRules(const std::string& text,
                                                        std::string& error) {
    std::vector<LookupRule> rules;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::istringstream in(line);
        LookupRule rule;
        // Reading a word skips leading blanks, so an indented "#" line is ignored too. Such lines
        // were already counted, which keeps error line numbers true to the file.
        if (!(in >> rule.pattern) || rule.pattern[0] == '#') continue;
        bool ok = parseAction(in, rule, error);
        for (std::string option; ok && in >> option;) ok = parseOption(option, rule, error);
        if (!ok) {
            error = "line " + std::to_string(number) + ": " + error;
            return std::nullopt;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

LookupRule matchLookupRule(const std::vector<LookupRule>& rules, const std::string& address) {
    // File order decides: a "*" rule hides those below it.
    for (const auto& r : rules)
        if (r.pattern == "*" || address.find(r.pattern) != std::string::npos) return r;
    return LookupRule{};
}
