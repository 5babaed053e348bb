// update-publish: writes what an update server publishes, for tests and the demo.
//
//   update-publish catalogue --folder DIR --product GUID --out FILE [--keys FILE]
//                  [--format-id TEXT] [--version-byte N] [--extra-path PATH]...
//                  [--extra-folder PATH]... [--record-length N] [--bad-checksum]
//       A catalogue of every folder and file below DIR. --extra-path adds a record
//       with that path as given (size and checksum 0), --extra-folder a folder;
//       --record-length sets the first record's length field, --bad-checksum flips
//       the trailer's last bit: the switches write broken forms on purpose.
//   update-publish credential [--keys FILE] TEXT
//       Prints the encoded form of TEXT (UTF-8) as the settings server stores it.
//
// Keys come from FILE, else from the update daemon's key file in the Config
// location (its built-in values when that is missing).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "CatalogueWriter.h"
#include "autoupdate/settings/Credentials.h"
#include "autoupdate/settings/UpdateKeys.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: update-publish catalogue --folder DIR --product GUID --out FILE [options]\n"
            "       update-publish credential [--keys FILE] TEXT\n");
    return 2;
}

autoupdate::UpdateKeys keysFrom(const std::string& file) {
    return file.empty() ? autoupdate::updateKeys() : autoupdate::loadUpdateKeys(file);
}

uint32_t number(const char* text) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end) throw std::runtime_error(std::string("not a number: ") + text);
    return static_cast<uint32_t>(v);
}

int catalogue(int argc, char** argv) {
    std::string folder, product, out, keys, formatId;
    std::vector<std::string> extraPaths, extraFolders;
    int versionByte = -1;
    uint32_t recordLength = 0;
    bool badChecksum = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--folder")
            folder = next();
        else if (a == "--product")
            product = next();
        else if (a == "--out")
            out = next();
        else if (a == "--keys")
            keys = next();
        else if (a == "--format-id")
            formatId = next();
        else if (a == "--version-byte")
            versionByte = static_cast<int>(number(next()));
        else if (a == "--extra-path")
            extraPaths.push_back(next());
        else if (a == "--extra-folder")
            extraFolders.push_back(next());
        else if (a == "--record-length")
            recordLength = number(next());
        else if (a == "--bad-checksum")
            badChecksum = true;
        else
            return usage();
    }
    if (folder.empty() || product.empty() || out.empty()) return usage();
    auto k = keysFrom(keys);
    auto c = publish::Catalogue::fromFolder(folder, product, k.catalogue);
    if (!formatId.empty()) c.formatId = formatId;
    if (versionByte >= 0) c.versionByte = static_cast<uint8_t>(versionByte);
    for (const auto& p : extraPaths) c.records.push_back({p, 0, 0, 0});
    for (const auto& f : extraFolders) c.folders.push_back(f);
    if (recordLength && !c.records.empty()) c.records.front().lengthField = recordLength;
    std::string bytes = c.bytes(k.catalogue);
    if (badChecksum) bytes.back() = static_cast<char>(bytes.back() ^ 0x80);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + out);
    return 0;
}

int credential(int argc, char** argv) {
    std::string keys, text;
    bool haveText = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--keys") == 0 && i + 1 < argc)
            keys = argv[++i];
        else if (!haveText)
            text = argv[i], haveText = true;
        else
            return usage();
    }
    if (!haveText) return usage();
    std::string encoded =
        autoupdate::encodeCredential(autoupdate::utf8ToUtf16(text), keysFrom(keys).credential);
    if (encoded.empty()) throw std::runtime_error("text too long");
    printf("%s\n", encoded.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    try {
        if (strcmp(argv[1], "catalogue") == 0) return catalogue(argc, argv);
        if (strcmp(argv[1], "credential") == 0) return credential(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "update-publish: %s\n", e.what());
        return 1;
    }
    return usage();
}
