// A share another user mounted: a FUSE mount of a folder only its owner may read,
// made as that user would make it (without allow_root, so that the kernel refuses
// root), is read with the owner's rights: by the downloader, and by the real daemon
// updating from it.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEndFixture.h"
#include "autoupdate/catalogue/Catalogue.h"
#include "autoupdate/fetch/Download.h"
#include "autoupdate/fetch/ShareOwner.h"

using namespace autoupdate;
using namespace update_test;

namespace {

constexpr uid_t kOwner = 65534;
constexpr const char* kBindfs = "/usr/bin/bindfs";

// `folder` (made only its owner's, mode 0700) mounted at `point` through bindfs by
// the owner: the mount's user is the owner and nobody else, root included, may
// enter it. Unmounted when it goes.
class OwnersMount {
  public:
    OwnersMount(const std::string& folder, const std::string& point) : point_(point) {
        fs::create_directories(folder);
        fs::create_directories(point);
        for (const std::string& p : {folder, point}) {
            std::string chown = "chown -R " + std::to_string(kOwner) + ":" +
                                std::to_string(kOwner) + " '" + p + "'";
            if (std::system(chown.c_str()) != 0) return;
        }
        chmod(folder.c_str(), 0700);
        // The real user is the owner, as for a mount the owner made; bindfs reads
        // the folder with the effective one.
        std::string mount = "setpriv --ruid=" + std::to_string(kOwner) +
                            " --rgid=" + std::to_string(kOwner) + " --clear-groups " + kBindfs +
                            " --no-allow-other '" + folder + "' '" + point + "'";
        mounted_ = std::system(mount.c_str()) == 0;
    }
    ~OwnersMount() {
        if (mounted_) umount2(point_.c_str(), MNT_DETACH);
    }
    OwnersMount(const OwnersMount&) = delete;
    OwnersMount& operator=(const OwnersMount&) = delete;

    // Why the test cannot run here, or "".
    std::string unusable(const std::string& probe) const {
        if (!mounted_) return "bindfs could not mount a folder as uid " + std::to_string(kOwner);
        int fd = ::open(probe.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::close(fd);
            return "root may read the owner's mount here";
        }
        return errno == EACCES ? "" : "the mount cannot be read: " + std::string(strerror(errno));
    }

  private:
    std::string point_;
    bool mounted_ = false;
};

std::string whyNot() {
    if (geteuid() != 0) return "needs root to mount";
    if (access(kBindfs, X_OK) != 0) return "bindfs is not installed";
    if (access("/dev/fuse", F_OK) != 0) return "no /dev/fuse";
    return "";
}

// The capabilities a unit file's CapabilityBoundingSet= leaves, as numbers; nullopt
// when the line is missing or names one this table does not know.
std::optional<std::vector<int>> unitCapabilities(const std::string& unit) {
#define ZELMOR_CAP(name) \
    { #name, name }
    static const std::pair<std::string, int> kNames[] = {
        ZELMOR_CAP(CAP_CHOWN),           ZELMOR_CAP(CAP_DAC_OVERRIDE),
        ZELMOR_CAP(CAP_DAC_READ_SEARCH), ZELMOR_CAP(CAP_FOWNER),
        ZELMOR_CAP(CAP_FSETID),          ZELMOR_CAP(CAP_KILL),
        ZELMOR_CAP(CAP_SETGID),          ZELMOR_CAP(CAP_SETUID),
        ZELMOR_CAP(CAP_SETPCAP),         ZELMOR_CAP(CAP_NET_BIND_SERVICE),
        ZELMOR_CAP(CAP_NET_ADMIN),       ZELMOR_CAP(CAP_NET_RAW),
        ZELMOR_CAP(CAP_IPC_LOCK),        ZELMOR_CAP(CAP_SYS_CHROOT),
        ZELMOR_CAP(CAP_SYS_PTRACE),      ZELMOR_CAP(CAP_SYS_ADMIN),
        ZELMOR_CAP(CAP_SYS_NICE),        ZELMOR_CAP(CAP_SYS_RESOURCE),
        ZELMOR_CAP(CAP_MKNOD),           ZELMOR_CAP(CAP_AUDIT_WRITE),
        ZELMOR_CAP(CAP_SETFCAP),         ZELMOR_CAP(CAP_SYSLOG),
    };
#undef ZELMOR_CAP
    std::ifstream in(unit);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "CapabilityBoundingSet=";
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream names(line.substr(key.size()));
        std::vector<int> caps;
        for (std::string name; names >> name;) {
            auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                      [&](const auto& n) { return n.first == name; });
            if (known == std::end(kNames)) return std::nullopt;
            caps.push_back(known->second);
        }
        return caps;
    }
    return std::nullopt;
}

// Narrows this process to `caps` as systemd narrows a unit's root daemon: the
// bounding set, and the permitted and effective sets; nothing inheritable.
bool keepOnly(const std::vector<int>& caps) {
    std::ifstream lastFile("/proc/sys/kernel/cap_last_cap");
    int last = CAP_LAST_CAP;
    lastFile >> last;
    __user_cap_data_struct data[2] = {};
    for (int c : caps) {
        data[c / 32].effective |= 1U << (c % 32);
        data[c / 32].permitted |= 1U << (c % 32);
    }
    for (int c = 0; c <= last; ++c) {
        if (std::find(caps.begin(), caps.end(), c) == caps.end() &&
            ::prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0)
            return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(ShareOwner, MountHoldingAPathAndTheOwnerItNames) {
    const std::string info =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /media/a\\040share rw - fuse /srv rw,user_id=1000,group_id=100\n"
        "31 22 0:41 / /media/a\\040share/in rw - tmpfs tmpfs rw\n"
        "32 22 0:42 / /media/a rw - fuse x rw,user_id=7,group_id=7\n"
        "33 22 0:43 / /media/a\\040share rw - fuse y rw,user_id=1001,group_id=101\n";
    struct Case {
        const char* path;
        const char* point;
        uid_t uid;  // 0: no owner named
    } cases[] = {
        {"/media/a share/f", "/media/a share", 1001},  // the one mounted last lies on top
        {"/media/a share/in/f", "/media/a share/in", 0},
        {"/media/a sharex/f", "/", 0},
        {"/media/a/f", "/media/a", 7},
        {"/media/a", "/media/a", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto found = mountHolding(info, c.path);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->point, c.point);
        EXPECT_EQ(found->named ? found->named->uid : 0, c.uid);
    }
}

TEST(ShareOwner, SourceOnAShareRootMayNotEnterIsReadAsItsOwner) {
    if (auto why = whyNot(); !why.empty()) GTEST_SKIP() << why;
    RootDir root;
    chmod(root.path().c_str(), 0755);
    const std::string folder = root / "files", point = root / "share";
    const std::string body(300000, 's');
    writeFile(folder + "/payload.bin", body);
    chmod((folder + "/payload.bin").c_str(), 0600);
    fs::create_symlink("payload.bin", folder + "/link");
    OwnersMount mount(folder, point);
    if (auto why = mount.unusable(point + "/payload.bin"); !why.empty()) GTEST_SKIP() << why;

    DownloadSettings settings;
    Downloader downloader(settings);
    const std::string out = root / "payload.copy";
    struct Case {
        const char* name;
        std::string source;
        int code;
        uint32_t copyWord;
    } cases[] = {
        {"the owner's file", point + "/payload.bin", 0, 0},
        {"a link, even on the owner's share", point + "/link", 1, kCopySourceFailed},
        {"not there", point + "/none", 1, kCopySourceFailed},
        {"a folder", point, 1, kCopySourceFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        UrlGetRequest r;
        r.source = c.source;
        r.destination = out;
        r.http = false;
        r.remote = true;
        r.size = static_cast<uint32_t>(body.size());
        r.checksum = catalogueChecksum(body, updateKeys().catalogue);
        UrlGetResult result;
        EXPECT_EQ(downloader.get(r, nullptr, result), c.code);
        EXPECT_EQ(result.copyError, c.copyWord);
        if (c.code == 0) {
            EXPECT_EQ(readFile(out), body);
        }
    }
    // The daemon's own identity is untouched.
    EXPECT_EQ(getuid(), 0u);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
}

// The update daemon's unit leaves it what reading such a share takes.
TEST(ShareOwner, ShareIsReadWithTheCapabilitiesTheDaemonsUnitLeaves) {
    if (auto why = whyNot(); !why.empty()) GTEST_SKIP() << why;
    const std::string unit = ZELMOR_SOURCE_DIR "/resources/systemd/zelmor-autoupdate.service";
    auto caps = unitCapabilities(unit);
    ASSERT_TRUE(caps) << "no CapabilityBoundingSet= this test can read in " << unit;
    RootDir root;
    chmod(root.path().c_str(), 0755);
    const std::string folder = root / "files", point = root / "share";
    writeFile(folder + "/payload.bin", "payload");
    chmod((folder + "/payload.bin").c_str(), 0600);
    OwnersMount mount(folder, point);
    const std::string file = point + "/payload.bin";
    if (auto why = mount.unusable(file); !why.empty()) GTEST_SKIP() << why;

    // In a child, which keeps the narrowed sets to itself.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!keepOnly(*caps)) ::_exit(3);
        auto owner = mountOwner(file);
        if (!owner) ::_exit(4);
        struct stat st {};
        foundation::UniqueFd fd = openAsOwner(*owner, file, st, std::chrono::seconds(30));
        char got[16] = {};
        ::_exit(fd && ::read(fd.get(), got, sizeof got) == 7 ? 0 : 5);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 3: the sets could not be narrowed; 4: no owner found; 5: the share was not read.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "with " << unit << "'s CapabilityBoundingSet=";
}

TEST(ShareOwner, DaemonUpdatesFromAShareItsOwnerMounted) {
    if (auto why = whyNot(); !why.empty()) GTEST_SKIP() << why;
    EndToEndWorld w;
    const std::string point = w.root / "share";
    writeFile(w.shareConfig, "smb://files.example/mine " + point + "\n");
    w.publish("1");
    OwnersMount mount(w.serverFolder, point);
    if (auto why = mount.unusable(point + "/CID/manifest.dat"); !why.empty()) GTEST_SKIP() << why;

    w.usePreferences({{"PrimaryServerType", 2}, {"PrimaryServerURL", "smb://files.example/mine"}});
    auto daemon = w.startDaemon();
    ASSERT_TRUE(daemon->running());
    auto client = w.runClient();
    EXPECT_EQ(client->finish(), 0);
    EXPECT_NE(client->err().find("Zelmor Anti-Virus was updated"), std::string::npos)
        << client->err();
    EXPECT_EQ(w.installedVersion(), "1");
}

}  // namespace
