// Cutting a signature's bytes out of a file, in place, on a descriptor opened
// without following links and checked to be the file that was scanned.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/PlatTypes.h"
#include "tesk/Objects.h"

namespace tesk {

HRESULT disinfectFile(const FilePlace& place, dev_t device, ino_t inode, std::string_view pattern);

}  // namespace tesk
