/*
 * Turns the result dictionaries of content scans and reputation lookups into verdicts, and carries
 * verdicts into the engine's records and back. On the way out a record borrows the verdict's
 * texts; on the way back each text is copied, so the new verdict no longer depends on the record.
 * An absent text becomes a null pointer and a null pointer an absent text, which keeps both apart
 * from an empty one.
 */
#include "webd/verdict/VerdictBridge.h"

#include "foundation/core/HexDigit.h"

namespace webd {

namespace {

constexpr int64_t kScanResultInfected = 4;
constexpr int64_t kLYRQueryTypeURL = 1;
constexpr int64_t kLyrReturnCodeVerdict = 0;
constexpr const char* kHighRisk = "h";

// A text value of a result dictionary; numbers are written out, anything else is absent.
std::optional<std::string> resultText(const foundation::Value& result, const char* key) {
    const foundation::Value& v = result[key];
    if (v.isString()) return v.asString();
    if (v.isInteger()) return std::to_string(v.asInteger());
    if (v.isReal()) return std::to_string(v.asReal());
    return std::nullopt;
}

// Leading hexadecimal digits (after blanks and an optional "0x"); 0 when there are none.
uint64_t readHex(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // The prefix is skipped only when an x follows the zero; a lone "0" is left to be read as a
    // digit.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        int digit = foundation::hexDigitValue(text[i]);
        if (digit < 0) break;
        // "1Fz" gives 1, then 1 * 16 + 15 = 31, and stops at the z. Past sixteen significant
        // digits the unsigned value wraps, keeping the last sixteen.
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

const char* textOrNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

std::optional<std::string> copyOf(const char* text) {
    // Building a std::string from a null pointer is undefined, so null is answered first.
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace

Verdict verdictForScanResult(const foundation::Value& result) {
    Verdict verdict;
    verdict.kind = VerdictKind::Content;
    // The fallback 0 differs from the infected code, so a result without the number counts as
    // clean.
    verdict.clean = result["ScanResult"].integerOr(0) != kScanResultInfected;
    verdict.threatName = resultText(result, "ScanThreat");
    return verdict;
}

Verdict verdictForLYRResult(const foundation::Value& result) {
    Verdict verdict;
    verdict.kind = result["LYRQueryType"].integerOr(0) == kLYRQueryTypeURL ? VerdictKind::Url
                                                                           : VerdictKind::Address;
    verdict.clean = true;
    // A missing return code falls back to 0 and passes the first test; the risk level then
    // decides, and an absent one reads as "", which does not block.
    if (result["LyrReturnCode"].integerOr(0) == kLyrReturnCodeVerdict &&
        resultText(result, "LyrRiskLevel").value_or("") == kHighRisk) {
        verdict.clean = false;
        verdict.riskLevel = kHighRisk;
        verdict.threatName = resultText(result, "LyrThreatName").value_or("");
        verdict.ruleID = readHex(resultText(result, "LyrDorvUriId").value_or(""));
    }
    // Set for clean verdicts as well, unlike the risk level, threat name and rule ID, which only a
    // block carries.
    verdict.resultString = resultText(result, "LyrResultString").value_or("");
    verdict.message = resultText(result, "LyrMessage").value_or("");
    return verdict;
}

ScanResults scanResultsFor(const Verdict& verdict) {
    ScanResults results{};
    results.type = static_cast<uint32_t>(verdict.kind);
    results.clean = verdict.clean;
    results.threatName = textOrNull(verdict.threatName);
    results.ruleID = verdict.ruleID;
    results.riskLevel = textOrNull(verdict.riskLevel);
    results.resultString = textOrNull(verdict.resultString);
    results.message = textOrNull(verdict.message);
    return results;
}

Verdict verdictFromScanResults(const ScanResults* results) {
    Verdict verdict;
    if (!results) return verdict;
    switch (results->type) {
        case static_cast<uint32_t>(VerdictKind::Content):
            verdict.kind = VerdictKind::Content;
            break;
        case static_cast<uint32_t>(VerdictKind::Url):
            verdict.kind = VerdictKind::Url;
            break;
        // Takes every number other than 0 and 1, not just 2, so the kind always holds a named
        // value.
        default:
            verdict.kind = VerdictKind::Address;
            break;
    }
    verdict.clean = results->clean;
    verdict.threatName = copyOf(results->threatName);
    verdict.ruleID = results->ruleID;
    verdict.riskLevel = copyOf(results->riskLevel);
    verdict.resultString = copyOf(results->resultString);
    verdict.message = copyOf(results->message);
    return verdict;
}

}  // namespace webd
