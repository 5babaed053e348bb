/*
 * Records owner, group and mode as numbers and turns them into text for display. Names are looked
 * up only when the text is built.
 */
#include "scanner/FileDetails.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <vector>

#include "platform/Find.h"
#include "scanner/VeskInfo.h"

namespace scanner {

FileDetails zelmorInitialiseOSContext() {
    zelmorSetLocale(LC_ALL, "");
    return FileDetails{getuid(), getgid(), 0400};
}

FileDetails zelmorInitialiseOSScanContext() {
    return FileDetails{};
}

void zelmorStoreFileDetails(FileDetails* details, const char*, const struct stat* info) {
    if (!details || !info) return;
    details->uid = info->st_uid;
    details->gid = info->st_gid;
    // Drops the file type and keeps the permission and set-id bits: 0100644 becomes 0644.
    details->mode = static_cast<U16>(info->st_mode & 07777);
}

// Falls back to the number as text when the lookup fails or finds no entry.
std::string getUserName(U32 uid) {
    struct passwd pw {
    }, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

std::string getGroupName(U32 gid) {
    struct group gr {
    }, *found = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

std::string zelmorGetFileDetails(const VeskOptions& options, const FileScan& file, int which) {
    if (!file.fileDetailsKnown) return "";
    const FileDetails& owner = which == 1 ? options.quarantineOwner : file.scanDetails;
    // Any value of which other than 0 and 1 acts as 2: the file's owner with the quarantine mode.
    const FileDetails& mode = which == 0 ? file.scanDetails : options.quarantineOwner;
    char m[16];
    // Shows the nine permission bits only, so 04755 prints as 755.
    snprintf(m, sizeof m, "%lo", static_cast<unsigned long>(mode.mode & 0777));
    return getUserName(owner.uid) + "," + getGroupName(owner.gid) + "," + m;
}

}  // namespace scanner
