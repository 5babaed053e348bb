// Signature files: a header line, then one signature per line (format in
// README.md). Parsing is bounded: a file, a line, a pattern and a name each have
// a ceiling, and nothing is read past the text given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Locations.h"
#include "platform/PlatTypes.h"

namespace tesk {

inline constexpr size_t kMaxSignatureFileBytes = 64u << 20;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxPatternBytes = 1024;
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxSignaturesPerFile = 1000000;

struct Signature {
    std::string name;
    S32 type = 1;
    U32 subtype = 0xFFFFFFFFu;  // none
    std::string pattern;        // raw bytes
    bool disinfectable = false;
    bool primary = true;
    bool secondary = false;
    bool removable = false;
    U32 classification = 0;  // ZELMOR_CLASSIFICATION_*: a mailbox
    U32 componentState = 0;  // clean-up state after removal (0 cleaned)
    U32 componentFlags = 0;
    U32 locationType = 1;
    std::string identity;   // identity name; empty: the signature's name
    HRESULT errorCode = 0;  // reported through OnErrorFound instead of a detection
    HRESULT fatalCode = 0;  // ScanFile answers this code
    int raiseSignal = 0;    // raised after the report
};

struct SignatureFile {
    U32 version = 0;
    SYSTEMTIME date{};
    std::vector<Signature> signatures;
    std::string error;  // why the file was refused
};

enum class ParseResult { Ok, Failed, InvalidVersion };

// Parses the whole text; Ok leaves every signature in `out`.
ParseResult parseSignatureText(std::string_view text, SignatureFile& out);

// Hex digits (pairs, no separators) into bytes; false on odd length or a non-hex digit.
bool hexToBytes(std::string_view hex, std::string& out);

}  // namespace tesk
