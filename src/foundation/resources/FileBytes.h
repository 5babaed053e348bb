// Whole-file reading and writing for the small files of this layer (property lists,
// .strings tables), with a size bound so that a huge or endless file (a FIFO, a
// device) is refused instead of filling memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/resources/Result.h"

namespace foundation {

// Reads the whole of the regular file `path`. Fails, naming the path and the cause,
// when it cannot be opened or read, is not a regular file, or holds more than
// `maxBytes` bytes.
Result<std::string> readFileBytes(const std::string& path, size_t maxBytes);

// Replaces `path` with `bytes` so that a reader sees either the old or the new file,
// never a part: the bytes go to a temporary file in the same directory, which is
// flushed to disk and renamed over `path`. The file keeps the permission bits of
// the file it replaces; a new file gets 0644.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace foundation
