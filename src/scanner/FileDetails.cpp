#include "scanner/FileDetails.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <new>
#include <vector>

#include "platform/Find.h"
#include "scanner/VeskInfo.h"

namespace scanner {

std::unique_ptr<FileDetails> zelmorInitialiseOSContext() {
    zelmorSetLocale(LC_ALL, "");
    std::unique_ptr<FileDetails> d(new (std::nothrow) FileDetails);
    if (d) {
        d->uid = getuid();
        d->gid = getgid();
        d->mode = 0400;
    }
    return d;
}

std::unique_ptr<FileDetails> zelmorInitialiseOSScanContext() {
    return std::unique_ptr<FileDetails>(new (std::nothrow) FileDetails);
}

void zelmorStoreFileDetails(FileDetails* details, const char*, const struct stat* info) {
    if (!details || !info) return;
    details->uid = info->st_uid;
    details->gid = info->st_gid;
    details->mode = static_cast<U16>(info->st_mode & 07777);
}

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

std::string zelmorGetFileDetails(const VeskInfo* ctx, int which) {
    if (!ctx || !ctx->file.fileDetailsKnown || !ctx->scanDetails || !ctx->quarantineOwner)
        return "";
    const FileDetails& owner = which == 1 ? *ctx->quarantineOwner : *ctx->scanDetails;
    const FileDetails& mode = which == 0 ? *ctx->scanDetails : *ctx->quarantineOwner;
    char m[16];
    snprintf(m, sizeof m, "%lo", static_cast<unsigned long>(mode.mode & 0777));
    return getUserName(owner.uid) + "," + getGroupName(owner.gid) + "," + m;
}

}  // namespace scanner
