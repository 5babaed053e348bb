// The block page's texts in the browser's languages, from the "blockpages" string
// tables of the resource folder. Free of shared state; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/resources/Resources.h"

namespace webd {

// The language folder's name for a code: "zh-CN" -> "zh_hans", "zh-TW" -> "zh-hant",
// any other code with every "-" made "_".
std::string transcodeLanguageCode(const std::string& code);

// The text of `key` for `languages` (the browser's list, split at "," and used as it
// stands): the first language whose folder has the key, then, for a language with one
// "-", the folder of the part before it; else the base table, else the key itself. A
// table answers "." for a key it leaves to the others.
std::string blockPageText(const foundation::Resources& resources, const std::string& languages,
                          const std::string& key);

// Copies as much of `text` as fits below `size` into `buffer`, cut at a character
// boundary, and ends it with a terminator that the count leaves out (the engine uses
// exactly the count). 0 for no buffer or no room.
size_t copyBlockPageText(const std::string& text, char* buffer, size_t size);

}  // namespace webd
