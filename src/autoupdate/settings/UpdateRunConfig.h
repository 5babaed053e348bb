// The update run's configuration, shipped with the product as a property list
// (the path table's UpdateProductInfo): one dictionary with
//
//     "GUIDs"    array of strings   products whose catalogue entries are taken
//     "Updater"  string             kept, not used
//     "Package"  string             the installer package inside the update folder
//     "URL"      string, a URL      the vendor distribution service
//     "CID"      string             the update folder's name on a server (may be empty)
//     "Catalog"  string             the catalogue's name inside the update folder
//     "Server"   string             the vendor service's redirect file
//
// and the run's folders, every one of them inside the update cache, temporary
// ones included, so that the run's renames never cross file systems.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/resources/Result.h"

namespace autoupdate {

struct UpdateConfiguration {
    std::vector<std::string> productIds;
    std::string installer;
    std::string package;
    std::string vendorUrl;
    std::string path;
    std::string catalogFile;
    std::string redirectFile;
};

struct UpdateFolders {
    std::string cache;         // the update cache, made (or its mode reset) by every run
    std::string mirror;        // the update folder as last assembled
    std::string restart;       // files a run fetched before it installed
    std::string restartIndex;  // restart + "/rstrtidx.txt"
    std::string temporary;     // mkdtemp pattern of a run's temporary folders
    static UpdateFolders installed();
};

inline constexpr const char* kRestartIndexName = "rstrtidx.txt";

// nullopt with the daemon's exit text in `failure` when the file is unreadable, not
// a property list or dictionary, or a key is missing, of another type, or "URL" is
// no URL.
std::optional<UpdateConfiguration> readUpdateConfiguration(const std::string& file,
                                                           std::string& failure);

// The installed configuration, or the failure's text, with which the daemon ends
// (kExitConfiguration).
foundation::Result<UpdateConfiguration> lk_update_init();

}  // namespace autoupdate
