// Update catalogues and the restart index.
//
// A catalogue lists, for one product, every file of an update with its size and
// checksum, and ends with a keyed checksum (qzvmac under the catalogue key) over
// all bytes before it; integers are little-endian:
//
//     0    39  format identifier: kCatalogueFormatId (any letter case), one byte
//     39    1  1
//     40    1  0
//     41   39  product identifier: a braced GUID, one byte
//     80    2  84
//     82    2  n, the length of the folder block
//     84    n  folder block: NUL-terminated paths ("\" separators allowed)
//     ...      records: u32 length L (8..1032, 0 ends), u32 size, u32 checksum,
//              L - 8 bytes of NUL-padded path
//     end-4 4  keyed checksum
//
// Catalogues come from a server, so everything here is bounded: a catalogue is read
// whole only up to kMaxCatalogueBytes, and no path may leave the update folder
// (".."), name the folder itself (empty) or carry a control byte (which would
// forge lines of the restart index).
//
// The restart index lists the files already fetched, one "path,checksum,size\n"
// line each, so that an interrupted download can go on where it stopped.
//
// Entry sets are sorted by path (letter case ignored), then size, then checksum;
// two entries are the same entry only when all three are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/base/FatalExit.h"
#include "autoupdate/settings/UpdateKeys.h"

namespace autoupdate {

inline constexpr const char* kCatalogueFormatId = "{546D99E5-A8F5-49a5-BF8B-93A516F7FD83}";
inline constexpr size_t kCatalogueIdBytes = 38;
inline constexpr size_t kCatalogueHeaderBytes = 84;
inline constexpr uint16_t kCatalogueHeaderMark = 84;
inline constexpr uint32_t kMinRecordLength = 8;
inline constexpr uint32_t kMaxRecordLength = 1032;
inline constexpr size_t kMaxCatalogueBytes = size_t{64} << 20;
// The largest catalogue a genuine update has: some 20,000 files with paths of a
// usual length. What a catalogue may take in time is reckoned from it, so that a
// server cannot stretch a catalogue's transfer to what the parse limit allows.
inline constexpr size_t kLargestGenuineCatalogueBytes = size_t{4} << 20;
inline constexpr size_t kMaxRestartLine = 1048;  // characters before the newline

// Errors a catalogue reports.
enum CatalogueError : int {
    kCatalogueNotForProduct = 0,  // or no product identifiers configured
    kCatalogueFormat = 1,         // format error, checksum mismatch, too large
    kCatalogueRead = 2,           // the file cannot be opened or read
};

struct CatalogueEntry {
    std::string path;
    uint32_t size = 0;
    uint32_t checksum = 0;
};

// <0, 0, >0 as `a` sorts before, with or after `b`.
int lk_cidsync_comparision(const CatalogueEntry& a, const CatalogueEntry& b);

struct EntryOrder {
    bool operator()(const CatalogueEntry& a, const CatalogueEntry& b) const {
        return lk_cidsync_comparision(a, b) < 0;
    }
};

// A set of entries in entry order; equal entries may occur more than once, as in a
// catalogue that lists a file twice. Kept as one sorted array: a catalogue is built
// whole and then only searched and walked.
class EntrySet {
  public:
    using const_iterator = std::vector<CatalogueEntry>::const_iterator;

    EntrySet() = default;
    EntrySet(std::initializer_list<CatalogueEntry> entries);
    // Takes entries in any order.
    explicit EntrySet(std::vector<CatalogueEntry> entries);

    // Adds one entry in its place; at the end (the common case) in constant time.
    void insert(CatalogueEntry entry);
    bool contains(const CatalogueEntry& entry) const;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

  private:
    std::vector<CatalogueEntry> entries_;
};

// Reads a catalogue whole: kCatalogueRead when it cannot be opened or read,
// kCatalogueFormat when it is larger than kMaxCatalogueBytes; -1 on success.
int readCatalogueBytes(const std::string& path, std::string& bytes);

// The keyed checksum of `bytes`.
uint32_t catalogueChecksum(std::string_view bytes, const Key8& key);

// With `embedded`, checks a catalogue's own checksum (`checksum` gets the stored
// value); without, `checksum` gets the keyed checksum of the whole file, which may
// be of any size. `size` gets the file's size (0 when it cannot be opened).
// Answers 0 on success, 1 with `error` set on failure.
int lk_cidsync_verify(const std::string& path, bool embedded, uint32_t& checksum, uint64_t& size,
                      int& error, const Key8& key = updateKeys().catalogue);

// The same check over bytes in memory.
bool verifyCatalogueBytes(std::string_view bytes, const Key8& key, uint32_t& stored);

// Parses a catalogue's records into `entries` and, when `folders` is given, its
// folder block ("/" separators). Answers 0 on success, 1 with `error` set on
// failure; what was read before a failure stays in the outputs.
int lk_cidsync_catalog(const std::string& path, const std::vector<std::string>& productIds,
                       EntrySet& entries, std::vector<std::string>* folders, int& error);
int parseCatalogue(std::string_view bytes, const std::vector<std::string>& productIds,
                   EntrySet& entries, std::vector<std::string>* folders, int& error);

// Splits `fresh` into the entries also in `old` and those that are not; true when
// nothing is to be fetched (every entry in both, equal counts).
bool lk_cidsync_compare(const EntrySet& fresh, const EntrySet& old, EntrySet& same,
                        EntrySet& changed);

// Reads the restart index (0), or answers 1 when it cannot be opened or read.
int lk_cidsync_restart(const std::string& path, EntrySet& entries);
void parseRestartIndex(std::string_view bytes, EntrySet& entries);

// Appends one entry's line (0), or answers 1 when the index cannot be written; a
// line that cannot be formed is a fault of the daemon's, set in `fatal`.
int lk_cidsync_write(const std::string& path, const CatalogueEntry& entry,
                     std::optional<Fatal>& fatal);

}  // namespace autoupdate
