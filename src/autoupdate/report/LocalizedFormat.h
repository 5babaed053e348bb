// Formats of the localized tables are read from files, so they are never handed
// to printf. This formatter knows the few placeholders the tables use:
//
//     %@  %s        a text argument
//     %d  %i  %u    a number argument, with an optional '0' flag and width (%02d)
//     %N$@ %N$02d   the same by position N (1-based)
//     %%            a percent sign
//
// Placeholders without a position take the arguments in turn. A placeholder that
// cannot be filled (no such argument, the wrong kind, an unknown conversion) is
// left in the result as written, so a bad translation shows itself and harms nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace autoupdate {

using FormatArg = std::variant<std::string, int64_t>;

std::string formatLocalized(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace autoupdate
