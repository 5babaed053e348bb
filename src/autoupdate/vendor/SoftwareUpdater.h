// Whether the vendor updater's new distribution differs from the installed one, and
// the permission fix-up of the mirror folder.
#pragma once

#include <string>

namespace autoupdate {

// The vendor path's folders, all in the update cache.
struct VendorFolders {
    std::string warehouse;     // the updater library's local repository
    std::string distribution;  // warehouse/CID: the library's new distribution
    std::string mirror;        // CID: the update folder as last installed
    static VendorFolders installed();
};

class SoftwareUpdater {
  public:
    SoftwareUpdater();

    const std::string& cacheDirectory() const { return cacheDirectory_; }
    void setCacheDirectory(const std::string& folder) { cacheDirectory_ = folder; }
    const std::string& downloadDirectory() const { return downloadDirectory_; }
    void setDownloadDirectory(const std::string& folder) { downloadDirectory_ = folder; }

    // True unless both folders hold a readable "manifest.dat" of the same size and
    // keyed checksum and the two folders' contents are equal throughout.
    bool requiresUpdate() const;

  private:
    std::string cacheDirectory_;
    std::string downloadDirectory_;
};

// True when both trees hold the same names with the same kinds, the same file
// contents and the same link targets (links are compared, never followed).
bool foldersEqual(const std::string& a, const std::string& b);

// Gives every entry below `folder` mode 0755; links are neither changed nor
// followed (verification refuses them later). 0 when all succeeded (also for an
// empty or missing folder), 1 at the first failure.
int setPermissions(const std::string& folder);

}  // namespace autoupdate
