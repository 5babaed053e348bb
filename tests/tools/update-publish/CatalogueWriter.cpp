/*
 * Builds an update catalogue in memory and serialises it. One path walks a folder and fills in
 * names, sizes and checksums; the other turns the fields, whether filled that way or set by the
 * caller, into bytes. Numbers are written lowest byte first, and the checksum comes last because
 * it covers everything before it.
 */
#include "CatalogueWriter.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "autoupdate/catalogue/Catalogue.h"

namespace publish {

namespace {
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
std::string fixed39(const std::string& text) {
    // Cutting at 38 leaves at least one NUL in the 39-byte field, whatever the length of the text.
    std::string out = text.substr(0, 38);
    out.resize(39, '\0');
    return out;
}
std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}
}  // namespace

std::string Catalogue::bytes(const autoupdate::Key8& key) const {
    std::string out = fixed39(formatId);
    out += static_cast<char>(versionByte);
    out += '\0';
    out += fixed39(productId);
    put16(out, autoupdate::kCatalogueHeaderMark);
    std::string block;
    // Each name's NUL counts towards the block size written below.
    for (const auto& f : folders) block += f + '\0';
    put16(out, static_cast<uint16_t>(block.size()));
    out += block;
    for (const auto& r : records) {
        // The path field is NUL-padded to a multiple of 4 with room for the terminator.
        size_t field = (r.path.size() + 4) & ~size_t{3};
        // The length covers the path field and the two words before it, but not itself: a path of
        // 8 characters gets a field of 12 and a length of 20.
        put32(out, r.lengthField ? r.lengthField : static_cast<uint32_t>(field + 8));
        put32(out, r.size);
        put32(out, r.checksum);
        std::string path = r.path;
        path.resize(field, '\0');
        out += path;
    }
    // A zero in the place of a next length closes the list of records.
    put32(out, 0);
    put32(out, autoupdate::catalogueChecksum(out, key));
    return out;
}

Catalogue Catalogue::fromFolder(const std::string& root, const std::string& productId,
                                const autoupdate::Key8& key) {
    namespace fs = std::filesystem;
    Catalogue c;
    c.productId = productId;
    std::vector<fs::path> items;
    for (const auto& e : fs::recursive_directory_iterator(root)) items.push_back(e.path());
    // Directory order is unspecified; sorting makes the result repeatable and puts a folder before
    // its contents.
    std::sort(items.begin(), items.end());
    for (const auto& p : items) {
        // Lexically: a link below the folder is named where it lies, not where it points.
        std::string rel = p.lexically_relative(root).generic_string();
        // Both tests follow links, but the walk does not enter linked folders: such a folder is
        // listed without its contents. Anything that is neither folder nor regular file is left
        // out.
        if (fs::is_directory(p)) {
            c.folders.push_back(backslashed(rel));
        } else if (fs::is_regular_file(p)) {
            uint32_t checksum = 0;
            uint64_t size = 0;
            int error = 0;
            if (autoupdate::lk_cidsync_verify(p.string(), false, checksum, size, error, key) != 0)
                throw std::runtime_error("cannot read " + p.string());
            c.records.push_back({backslashed(rel), static_cast<uint32_t>(size), checksum, 0});
        }
    }
    return c;
}

}  // namespace publish
