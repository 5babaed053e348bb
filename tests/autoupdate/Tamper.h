// What an attacker between the publisher and the daemon can do to a published
// update folder. The catalogue's key ships inside the daemon, so an attacker can
// always write a catalogue that matches whatever they changed: only the signed
// manifest stands in the way, and most changes here are followed by rekey().
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "CatalogueWriter.h"
#include "SigningFixture.h"
#include "autoupdate/settings/UpdateKeys.h"

namespace update_test::tamper {

// A catalogue of `folder` as it now is, keyed as the daemon expects, written as
// `catalogue` in it: for `product`, with records and folders added as given (their
// paths as stored, "\" separated; records with size and checksum 0, or with the
// sizes given and checksum 0).
inline void rekey(const std::string& folder, const std::string& catalogue,
                  const std::string& product, const std::vector<std::string>& extraPaths = {},
                  const std::vector<std::string>& extraFolders = {},
                  const std::vector<std::pair<std::string, uint32_t>>& sizedPaths = {}) {
    std::filesystem::remove(folder + "/" + catalogue);
    const auto& key = autoupdate::updateKeys().catalogue;
    auto c = publish::Catalogue::fromFolder(folder, product, key);
    for (const auto& p : extraPaths) c.records.push_back({p, 0, 0, 0});
    for (const auto& [p, size] : sizedPaths) c.records.push_back({p, size, 0, 0});
    for (const auto& f : extraFolders) c.folders.push_back(f);
    writeFile(folder + "/" + catalogue, c.bytes(key));
}

// Flips the low bit of the byte at `offset` of `file`.
inline void flipByte(const std::string& file, std::streamoff offset) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.get(c);
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 1));
}

// Changes one character of the manifest's signed body: its first line, a comment.
inline void editManifestBody(const std::string& manifest) {
    std::string text = readFile(manifest);
    text[1] = text[1] == '#' ? '!' : '#';
    writeFile(manifest, text);
}

}  // namespace update_test::tamper
