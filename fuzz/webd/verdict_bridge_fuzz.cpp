// The verdict bridge on whatever result a reputation daemon or a scan server answers.
// The input's lines are the entries of the result dictionary, "Key=" then a letter
// for the value's kind and its text: s text, i integer, r real, b bool, d data,
// a array of one text, n nil (anything else: the whole rest as text). A first line
// "!" makes the result the text of the next line instead of a dictionary. The result
// travels through a bus message first, so that it is what the broker hands over.
//
// Besides "no crash", each verdict is checked against an independent reckoning:
// - a scan is infected exactly when "ScanResult" counts as 4, and names its threat
//   exactly when "ScanThreat" is text or a number;
// - a lookup blocks exactly when "LyrReturnCode" counts as 0 and "LyrRiskLevel" is
//   "h"; its rule id is the last 16 hexadecimal digits that follow the blanks and an
//   optional "0x", as from_chars reads them;
// - a verdict survives the engine's record: made into ScanResults and read back, it
//   is the same verdict.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/BusMessages.h"
#include "common/FuzzInput.h"
#include "webd/verdict/VerdictBridge.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr size_t kMaxEntries = 32;

Value valueOf(std::string_view typed) {
    if (typed.empty()) return Value("");
    char kind = typed[0];
    std::string_view text = typed.substr(1);
    switch (kind) {
        case 's':
            return Value(fuzz::busText(text));
        case 'i': {
            int64_t n = 0;
            std::from_chars(text.data(), text.data() + text.size(), n);
            return Value(n);
        }
        case 'r': {
            double d = 0;
            std::from_chars(text.data(), text.data() + text.size(), d);
            return Value(d);
        }
        case 'b':
            return Value(!text.empty() && text[0] == '1');
        case 'd':
            return Value(Data(text.begin(), text.end()));
        case 'a':
            return Value(Array{Value(fuzz::busText(text))});
        case 'n':
            return Value();
        default:
            return Value(fuzz::busText(typed));
    }
}

// The result as the broker receives it: sent as a bus value and read back.
Value overTheBus(const Value& v) {
    foundation::dobj::MessagePtr m = fuzz::newCall();
    if (foundation::dobj::appendVariant(m.get(), v) < 0 || !fuzz::seal(m.get())) abort();
    Value out;
    if (foundation::dobj::readVariant(m.get(), out) != 1) abort();
    return out;
}

[[noreturn]] void fail(const char* what, const Value& result) {
    std::fprintf(stderr, "%s: %s\n", what, result.description().c_str());
    abort();
}

// The text the bridge takes from a result entry, as the broker's dictionary holds it.
bool textOf(const Value& v, std::string& out) {
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    if (v.isInteger()) {
        out = std::to_string(v.asInteger());
        return true;
    }
    if (v.isReal()) {
        out = std::to_string(v.asReal());
        return true;
    }
    return false;
}

uint64_t expectedRule(std::string_view text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    text.remove_prefix(i);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    size_t digits = 0;
    while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    // Past 16 digits only the last 16 count: the value wraps as it is read.
    std::string_view last = text.substr(digits > 16 ? digits - 16 : 0, digits > 16 ? 16 : digits);
    uint64_t value = 0;
    std::from_chars(last.data(), last.data() + last.size(), value, 16);
    return value;
}

void checkRoundTrip(const webd::Verdict& v, const Value& result) {
    ScanResults record = webd::scanResultsFor(v);
    if (webd::verdictFromScanResults(&record) != v)
        fail("a verdict changed through the engine's record", result);
}

void checkScan(const Value& result) {
    webd::Verdict v = webd::verdictForScanResult(result);
    if (v.kind != webd::VerdictKind::Content) fail("a scan's verdict of another kind", result);
    bool infected = result["ScanResult"].integerOr(0) == 4;
    if (v.clean == infected) fail("a scan judged wrongly", result);
    std::string threat;
    bool named = textOf(result["ScanThreat"], threat);
    if (v.threatName.has_value() != named || (named && *v.threatName != threat))
        fail("a scan's threat name misread", result);
    checkRoundTrip(v, result);
}

void checkLookup(const Value& result) {
    webd::Verdict v = webd::verdictForLYRResult(result);
    bool url = result["LYRQueryType"].integerOr(0) == 1;
    if ((v.kind == webd::VerdictKind::Url) != url || (!url && v.kind != webd::VerdictKind::Address))
        fail("a lookup's verdict of the wrong kind", result);
    std::string risk;
    bool blocks = result["LyrReturnCode"].integerOr(0) == 0 &&
                  textOf(result["LyrRiskLevel"], risk) && risk == "h";
    if (v.clean == blocks) fail("a lookup judged wrongly", result);
    if (blocks) {
        std::string threat, rule;
        textOf(result["LyrThreatName"], threat);
        textOf(result["LyrDorvUriId"], rule);
        if (v.threatName != threat || v.riskLevel != "h")
            fail("a block's threat name or risk misread", result);
        if (v.ruleID != expectedRule(rule)) fail("a block's rule id misread", result);
    } else if (v.threatName || v.riskLevel || v.ruleID != 0) {
        fail("a passing lookup carries a block's details", result);
    }
    std::string text;
    if (v.resultString != (textOf(result["LyrResultString"], text) ? text : "") ||
        v.message != (textOf(result["LyrMessage"], text) ? text : ""))
        fail("a lookup's texts misread", result);
    checkRoundTrip(v, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    Value result;
    std::string_view first = in.until('\n');
    if (first == "!") {
        result = valueOf(in.until('\n'));
    } else {
        Dictionary entries;
        std::string_view line = first;
        for (size_t n = 0; n < kMaxEntries; ++n) {
            size_t eq = line.find('=');
            if (eq != std::string_view::npos)
                entries[fuzz::busText(line.substr(0, eq))] = valueOf(line.substr(eq + 1));
            if (in.empty()) break;
            line = in.until('\n');
        }
        result = Value(std::move(entries));
    }
    result = overTheBus(result);
    checkScan(result);
    checkLookup(result);
    return 0;
}
