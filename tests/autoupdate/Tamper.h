// An update folder as the publisher makes it (the package with its deployer, the
// Info.plist that carries the version, a payload, a manifest signed by openssl,
// the keyed catalogue) and the
// changes an attacker between the publisher and the daemon can make to it. The
// catalogue's key ships inside the daemon, so an attacker can always write a
// catalogue that matches what they changed: only the signed manifest stands in
// the way, and the tampering here mostly re-keys the catalogue after its change.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CatalogueWriter.h"
#include "SigningFixture.h"
#include "autoupdate/InstallState.h"
#include "autoupdate/UpdateKeys.h"
#include "foundation/resources/PropertyList.h"

namespace update_test {

class PublishedUpdate {
  public:
    // `folder`: the server's update folder; `package`, `catalogue`: their names in
    // it; `deployer`: the shell script body the package's deployer runs.
    PublishedUpdate(const Pki& pki, std::string folder, std::string product, std::string package,
                    std::string catalogue, std::string deployer)
        : pki_(pki),
          folder_(std::move(folder)),
          product_(std::move(product)),
          package_(std::move(package)),
          catalogue_(std::move(catalogue)),
          deployer_(std::move(deployer)) {}

    const std::string& folder() const { return folder_; }
    std::string path(const std::string& relative) const { return folder_ + "/" + relative; }
    std::string packageFile(const std::string& relative) const { return package_ + "/" + relative; }
    std::string catalogueFile() const { return path(catalogue_); }
    static constexpr const char* kPayload = "payload/opt/zelmor/version";
    static constexpr const char* kManifest = "manifest.dat";

    // Every file a publication can hold ("/" separators), the catalogue first: what
    // a server must be able to serve.
    std::vector<std::string> servable(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> all{catalogue_, kManifest, autoupdate::kPackageInfoPath,
                                     packageFile("Contents/MacOS/Rollsetter"), kPayload};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // A whole, valid update of `version` signed by `signer`.
    void publish(const std::string& version, const std::string& signer = "signer") {
        std::filesystem::remove_all(folder_);
        auto info = path(autoupdate::kPackageInfoPath);
        std::filesystem::create_directories(std::filesystem::path(info).parent_path());
        RootDir::writePlist(info, foundation::Dictionary{{"CFBundleVersion", version}});
        write(packageFile("Contents/MacOS/Rollsetter"), "#!/bin/sh\n" + deployer_);
        write(kPayload, version + "\n");
        sign(signer);
        rekey();
    }

    // A file below the folder, made executable as the daemon would make it.
    void write(const std::string& relative, const std::string& content) {
        RootDir::write(path(relative), content);
        chmod(path(relative).c_str(), 0755);
    }
    void remove(const std::string& relative) { std::filesystem::remove(path(relative)); }

    // The manifest of every file now in the folder but the catalogue.
    void sign(const std::string& signer = "signer") {
        remove(kManifest);
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder_))
            if (e.is_regular_file() && e.path().filename() != catalogue_)
                files.push_back(e.path().lexically_relative(folder_).generic_string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines{"# published for the test"};
        for (const auto& f : files) {
            std::string published = f;
            std::replace(published.begin(), published.end(), '/', '\\');
            lines.push_back(pki_.line(published, readFile(path(f))));
        }
        write(kManifest, pki_.manifest(lines, signer));
    }

    // A catalogue of the folder as it now is, with the key the daemon holds, for
    // `product` (the update's own by default), with records and folders added as
    // given (their paths as stored, "\" separated).
    void rekey(const std::string& product = "", const std::vector<std::string>& extraPaths = {},
               const std::vector<std::string>& extraFolders = {}) {
        remove(catalogue_);
        const auto& key = autoupdate::updateKeys().catalogue;
        auto c = publish::Catalogue::fromFolder(folder_, product.empty() ? product_ : product, key);
        for (const auto& p : extraPaths) c.records.push_back({p, 0, 0, 0});
        for (const auto& f : extraFolders) c.folders.push_back(f);
        RootDir::write(catalogueFile(), c.bytes(key));
    }

    // Flips the low bit of one byte of a published file.
    void flipByte(const std::string& relative, std::streamoff offset) {
        std::fstream f(path(relative), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(offset);
        char c = 0;
        f.get(c);
        f.seekp(offset);
        f.put(static_cast<char>(c ^ 1));
    }

    // Changes the manifest's signed body after signing (a comment line).
    void editManifestBody() {
        std::string text = readFile(path(kManifest));
        text.replace(text.find("# published"), 11, "# PUBLISHED");
        write(kManifest, text);
    }

  private:
    const Pki& pki_;
    std::string folder_, product_, package_, catalogue_, deployer_;
};

}  // namespace update_test
