// Base64 with the standard alphabet ("A-Z a-z 0-9 + /") and '=' padding, for
// stored credentials and the signature blocks of update manifests.
#pragma once

#include <string>
#include <string_view>

namespace foundation {

// One line, padded with '=' to whole groups of four, no line breaks.
std::string base64Encode(std::string_view bytes);

// What a line break (CR, LF) in the text is to base64Decode.
enum class Base64LineBreaks {
    Skip,         // a block wrapped into lines reads as one (signature blocks)
    CountAsZero,  // like any other character outside the alphabet (stored credentials,
                  // which are written as one line)
};

// Never fails: it reads what stored data has always been written as and leaves
// judging the bytes to the caller (a credential's length field, a signature check).
//  - Line breaks (CR, LF) are skipped or count as zero bits, as `lineBreaks` says.
//  - Any other character outside the alphabet, '=' included, counts as six zero bits.
//  - Only whole groups of four characters give bytes; a trailing partial group is
//    dropped rather than guessed at.
//  - A group ending in "=" gives two bytes, one ending in "==" gives one: the bytes
//    the padding stands for are not part of the data.
// The result is at most three quarters of the text's size.
std::string base64Decode(std::string_view text,
                         Base64LineBreaks lineBreaks = Base64LineBreaks::Skip);

}  // namespace foundation
