/*
 * Checks and stores named option values for a host, and answers them to it or to the engine. A
 * static table fixes names, types and starting values, and a Config holds one string per table
 * row, at the same index. set() finds the row or the group, and setOne() does the checking and is
 * the one place where a stored value is replaced and the generation moves. get() hands a value to
 * the host, while text() and number() serve the engine and answer an unknown name with an empty
 * string or 0 instead of an error.
 */
#include "tesk/Config.h"

#include <charconv>
#include <cstring>

#include "platform/Strings.h"
#include "tesk/tesk_interface.h"

namespace tesk {

namespace {
// Longest text value in bytes, terminator not counted, so 4096 bytes hold it whole.
constexpr size_t kMaxTextValue = 4095;
// text() returns a reference, so its answer for an unknown name has to be an object that outlives
// the call.
const std::string kEmpty;
}  // namespace

// Built on the first call and not changed afterwards. A row's position is its link to
// Config::values_, and the names are string literals, so pointers to them may be kept. Config does
// not look at the Effect column: a Stored option is checked and kept like an Applied one.
const std::vector<ConfigDef>& configTable() {
    static const std::vector<ConfigDef> table = {
        // Data and start-up
        {"IdeDir", ZELMOR_TYPE_STRING, "", Effect::Applied},
        {"AllowPartialVirusData", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"VirusDataIntegrityChecking", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"NamespaceSupport", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"TeskStandAlone", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"StorageReport", ZELMOR_TYPE_U32, "0", Effect::Stored},
        // Scanning
        {"FullVesk", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"EnableAutoStop", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"MaxRecursionDepth", ZELMOR_TYPE_U16, "8", Effect::Applied},
        {"ThreatAccumulation", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"DetectSecondaries", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"PuaDetection", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"BehaviourMalware", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"BehaviourSuspicious", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"ApplicationControl", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"ExtensiveScan", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"WordText", ZELMOR_TYPE_U32, "0", Effect::Stored},
        // Archives read through libarchive
        {"ZipDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"GZipDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"TarDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"RarDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"CmzDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"ArjDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"MSCabinet", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"UnixArchive", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"Rpm", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"UueDecompression", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"LoopBackEnabled", ZELMOR_TYPE_U32, "0", Effect::Applied},
        {"HqxDecompression", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"MbinDecompression", ZELMOR_TYPE_U32, "0", Effect::Stored},
        // Command-line switches kept for hosts that set them
        {"DynamicDecompression", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"IgnoreTemplateBit", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"Emulation", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"OLE2Handling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"FullMacroVesk", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"PEHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"VBA3Handling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"VBA5Handling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"DecompressVBA5", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"ExcelFormulaHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"PowerPointMacroHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"ProjectHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"PowerPointEmbeddedHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"OF95DecryptHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"HelpHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"ScrapObjectHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"SrpStreamHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"Office2001Handling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"TnefAttachmentHandling", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"ActiveMimeHandling", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"ExecFileDisinfection", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"Mime", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"OutlookExpress", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"Html", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"Elf", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"Java", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"ProductMobile", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"ProductGateway", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"ProductCLI", ZELMOR_TYPE_U32, "1", Effect::Stored},
        {"ProductWeb", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"ProductDesktop", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"ProductUnspecified", ZELMOR_TYPE_U32, "0", Effect::Stored},
        // Live reputation lookups: kept; this engine makes no lookups
        {"LYRDetectionLookups", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"LYRSkyvet", ZELMOR_TYPE_U32, "0", Effect::Stored},
        {"LYRDNSIP1", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRDNSIP2", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRDNSIP3", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRCustomerId", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRHexIDCustomer", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRMachineId", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRHexIDMachine", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRServerList", ZELMOR_TYPE_STRING, "", Effect::Stored},
        {"LYRTopLevelDomain", ZELMOR_TYPE_STRING, "", Effect::Stored},
    };
    return table;
}

// Members must be spelt as in configTable() and have a numeric type, because setGroup() passes the
// index from find() to setOne() without testing for -1. ArjDecompression is not in Archives, so
// switching that group leaves it alone.
const std::vector<ConfigGroup>& configGroups() {
    static const std::vector<ConfigGroup> groups = {
        {"Archives",
         {"ZipDecompression", "GZipDecompression", "TarDecompression", "RarDecompression",
          "CmzDecompression", "MSCabinet", "UnixArchive", "Rpm", "UueDecompression",
          "LoopBackEnabled"}},
        {"Products",
         {"ProductMobile", "ProductGateway", "ProductCLI", "ProductWeb", "ProductDesktop",
          "ProductUnspecified"}},
        {"Macros",
         {"FullMacroVesk", "VBA3Handling", "VBA5Handling", "DecompressVBA5", "ExcelFormulaHandling",
          "PowerPointMacroHandling"}},
    };
    return groups;
}

// Adds one value per row in table order, which lets one index serve both lists.
Config::Config() {
    for (const ConfigDef& d : configTable()) values_.emplace_back(d.initial);
}

// Exact, case-sensitive search. -1 means an unknown name and has to be tested before the cast to
// size_t.
int Config::find(std::string_view name) const {
    const auto& t = configTable();
    for (size_t i = 0; i < t.size(); ++i)
        if (name == t[i].name) return static_cast<int>(i);
    return -1;
}

// The reference points into values_, so a later set() of that option changes the text seen through
// it. on() reads the empty answer as off.
const std::string& Config::text(std::string_view name) const {
    int i = find(name);
    return i < 0 ? kEmpty : values_[static_cast<size_t>(i)];
}

U32 Config::number(std::string_view name) const {
    const std::string& s = text(name);
    U32 v = 0;
    // Leaves v at 0 when the text has no leading digit, as with an empty value.
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Needs a valid index and a non-null value, which its callers see to. A refused value leaves the
// old text and the generation as they were.
HRESULT Config::setOne(int index, const char* value) {
    const ConfigDef& d = configTable()[static_cast<size_t>(index)];
    std::string_view v = value;
    if (d.type == ZELMOR_TYPE_U32 || d.type == ZELMOR_TYPE_U16) {
        U32 n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole text must be an unsigned decimal number that fits 32 bits. "12x" stops before
        // the end, "-1" and " 5" do not begin with a digit, and "4294967296" is out of range, so
        // all four are refused.
        if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return ZELMOR_E_INVALIDARG;
        // 65535 passes for a 16-bit option; 65536 parses as a U32 and is stopped here.
        if (d.type == ZELMOR_TYPE_U16 && n > 0xFFFF) return ZELMOR_E_INVALIDARG;
        // This engine has no reader for ARJ archives: switching them on is not applied.
        if (n != 0 && strcmp(d.name, "ArjDecompression") == 0) return ZELMOR_TESK_S_NOT_APPLIED;
        // Written back from the number, so "007" is kept as "7" and "00" as "0", the text that
        // on() compares with.
        values_[static_cast<size_t>(index)] = std::to_string(n);
        // Moves even when the new value equals the old one, which costs the users of generation()
        // one extra rebuild.
        ++generation_;
        return ZELMOR_S_OK;
    }
    if (v.size() > kMaxTextValue) return ZELMOR_E_INVALIDARG;
    values_[static_cast<size_t>(index)] = std::string(v);
    ++generation_;
    return ZELMOR_S_OK;
}

// Takes just the exact texts "0" and "1": "01" is refused here, though setOne() would accept it
// for a single option. The value is checked before the group name, so a bad value for an unknown
// group is reported as a bad value.
HRESULT Config::setGroup(std::string_view group, const char* value) {
    if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) return ZELMOR_E_INVALIDARG;
    for (const ConfigGroup& g : configGroups()) {
        if (group != g.name) continue;
        HRESULT answer = ZELMOR_S_OK;
        for (const char* m : g.members) {
            // An answer other than ZELMOR_S_OK does not stop the loop: the remaining members are
            // still written and the last such answer is returned.
            HRESULT r = setOne(find(m), value);
            if (r != ZELMOR_S_OK) answer = r;
        }
        return answer;
    }
    return ZELMOR_TESK_E_UNKNOWN_OPTION;
}

// Group requests branch off before the table search, since group names are not rows. For a single
// option the type must match the table's: MaxRecursionDepth is a U16 and is refused as a U32.
HRESULT Config::set(const char* name, U32 type, const char* value) {
    if (!name || !value) return ZELMOR_E_INVALIDARG;
    if (type == ZELMOR_TYPE_OPTION_GROUP) return setGroup(name, value);
    int i = find(name);
    if (i < 0) return ZELMOR_TESK_E_UNKNOWN_OPTION;
    if (configTable()[static_cast<size_t>(i)].type != type) return ZELMOR_TESK_E_WRONG_TYPE;
    return setOne(i, value);
}

// A group cannot be read back: its name is not in the table, so it counts as an unknown option
// here.
HRESULT Config::get(const char* name, U32 type, U32 size, TCHAR* buffer, U32* needed) const {
    if (!name) return ZELMOR_E_INVALIDARG;
    int i = find(name);
    if (i < 0) return ZELMOR_TESK_E_UNKNOWN_OPTION;
    if (configTable()[static_cast<size_t>(i)].type != type) return ZELMOR_TESK_E_WRONG_TYPE;
    return SetStringAndLength(size, buffer, needed, values_[static_cast<size_t>(i)].c_str());
}

}  // namespace tesk
