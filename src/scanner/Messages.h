// The scanner's message table and the labels of its information records.
#pragma once

namespace scanner {

inline constexpr int kMessageCount = 272;
inline constexpr int kRecordLabelCount = 30;
// Messages by index; the last entry is the sentinel "THEEND".
extern const char* const vskMsg[kMessageCount];
// The label of each information record id.
extern const char* const printkey[kRecordLabelCount];

}  // namespace scanner
