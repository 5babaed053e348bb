// A verdict on a request the engine made (a reputation lookup or a content scan), as
// the daemon holds it: its texts owned, its kind named. The engine's own record
// (ScanResults) is made from it at the engine's door and points into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace webd {

// The engine's numbers for the kinds, as ScanResults carries them.
enum class VerdictKind : uint32_t { Content = 0, Url = 1, Address = 2 };

struct Verdict {
    VerdictKind kind = VerdictKind::Content;
    bool clean = true;
    // Absent and empty differ for the engine: a content scan without a threat name
    // leaves it absent, a reputation block without one names it "".
    std::optional<std::string> threatName;
    uint64_t ruleID = 0;
    std::optional<std::string> riskLevel;
    std::optional<std::string> resultString;
    std::optional<std::string> message;

    bool operator==(const Verdict&) const = default;
};

}  // namespace webd
