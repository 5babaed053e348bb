// Installing an assembled update through the real install helper and the stand-in
// deployer, and following a helper after a restart. Update folders are published
// at test time: a catalogue by the publisher's writer, a manifest signed by
// openssl, the package's Info.plist carrying its version.
#include "autoupdate/install/Install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "CatalogueWriter.h"
#include "SigningFixture.h"
#include "UpdateFixture.h"
#include "autoupdate/install/InstallHelperRecord.h"
#include "autoupdate/install/InstallState.h"
#include "autoupdate/settings/UpdateKeys.h"
#include "foundation/core/Value.h"
#include "foundation/resources/PropertyList.h"

using namespace autoupdate;
using update_test::Pki;
using update_test::readFile;
using update_test::RootDir;
using update_test::writeFile;
namespace fs = std::filesystem;

// POSIX leaves this declaration to the program; startHelper passes it on so that the helper gets
// the test's environment.
extern char** environ;

namespace {

// The helper as built. SetUp links it into the test root's libexec folder, while startHelper runs
// it from here.
const std::string kTrellick = std::string(ZELMOR_BINARY_DIR) + "/src/tools/Trellick";
const std::string kRollsetter = std::string(ZELMOR_BINARY_DIR) + "/standins/rollsetter/Rollsetter";
const char* kProduct = "{5A1E0C2B-7D4F-4E8A-9B3C-1F2E3D4C5B6A}";
const char* kCatalogue = "update.cat";
const char* kPackage = "Contents/Packages/ZelmorAV.mpkg";

// Made on first use: the resume cases need no signed update.
Pki* pki = nullptr;
// One Pki serves the whole suite. TearDownTestSuite deletes it and clears the pointer, so a
// repeated run makes a new one.
Pki& signing() {
    if (!pki) pki = new Pki;
    return *pki;
}

struct Report {
    int32_t state;
    uint32_t error;
    bool more;
};

// The report sink the status server would be: records every report and answers
// through `answer` (go on unless it says otherwise).
class Sink : public UpdateReporter {
  public:
    std::vector<Report> reports;
    // Gets the zero-based index of the report just stored, which lets a test act on the first
    // report alone.
    std::function<uint8_t(size_t index)> answer;

    uint8_t report(const lk_status_record* record, bool more) override {
        reports.push_back({record->state, record->error, more});
        return answer ? answer(reports.size() - 1) : uint8_t{kLKGoOn};
    }
    // Also true when there are no reports, so a test that needs at least one has to check for that
    // itself.
    bool allInstalling(bool more) const {
        return std::all_of(reports.begin(), reports.end(), [&](const Report& r) {
            return r.state == kLKStatusInstalling && r.error == 0 && r.more == more;
        });
    }
};

// Blocks until a line arrives on the FIFO `path` (a peer process writes it).
std::string readLine(const std::string& path) {
    // Opening the FIFO to read waits until a writer opens it, which makes this a meeting point
    // between the test and a deployer script.
    std::string line;
    std::getline(std::ifstream(path), line);
    return line;
}

// Opening to write waits for a reader in the same way. Call this only when a script is at, or on
// its way to, its read of the FIFO; with no reader it would block for good.
void writeLine(const std::string& path) {
    std::ofstream(path) << "go\n";
}

class InstallTest : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    void SetUp() override {
        fs::create_directories(root_ / "opt/zelmor/libexec");
        fs::create_symlink(kTrellick, root_ / "opt/zelmor/libexec/Trellick");
        fs::create_directories(restart());
    }

    std::string mirror() const { return root_ / "var/cache/zelmor/com.zelmor.wob/CID"; }
    // The folder handed to lk_update_updating. The resume tests expect it to be gone after a good
    // or empty outcome and kept after an update error or an abort.
    std::string restart() const { return root_ / "var/cache/zelmor/com.zelmor.wob/Download"; }
    // The helper's record: its pid and its result, laid out as in writeRecord.
    std::string pidFile() const { return root_ / "run/com.zelmor.wob.trellick.pid"; }
    std::string stateList() const { return root_ / "var/lib/zelmor/com.zelmor.wob.plist"; }
    std::string installed() const { return root_ / "installed/opt/zelmor/version"; }
    std::string fifo(const std::string& name) const {
        std::string path = root_ / name;
        mkfifo(path.c_str(), 0600);
        return path;
    }
    InstallTarget target() const { return {mirror(), package_, kCatalogue}; }

    // The stand-in deployer installing the package's payload under installed().
    std::string standIn() const {
        // exec replaces the shell, so nothing placed after this text would run. Tests put their
        // own commands in front of it.
        return "exec " + kRollsetter + " --install --payload " + mirror() + "/payload --root " +
               (root_ / "installed") + "\n";
    }

    // Publishes an update folder as the mirror: the package (package_) with a
    // deployer running `deployer` (a shell script body), its Info.plist (info_)
    // with `version`, a payload, the catalogue and a manifest signed by `signer`
    // listing every file but the catalogue.
    void publish(const std::string& version, const std::string& deployer,
                 const std::string& signer = "signer") {
        writeFile(root_ / "etc/zelmor/update/ps_rootca.crt", signing().pem("root"));
        writeFile(root_ / "etc/zelmor/update/ps.crl", "");
        // Clears what an earlier publish or test case left, such as a planted deployer, which
        // would otherwise end up in the new catalogue and manifest.
        fs::remove_all(mirror());
        std::string package = mirror() + "/" + package_;
        fs::create_directories(fs::path(mirror() + "/" + info_).parent_path());
        RootDir::writePlist(mirror() + "/" + info_,
                            foundation::Dictionary{{"CFBundleVersion", version}});
        writeFile(package + "/Contents/MacOS/Rollsetter", "#!/bin/sh\n" + deployer);
        fs::permissions(package + "/Contents/MacOS/Rollsetter", fs::perms(0755));
        // The line break is part of the file, which is why the tests compare the installed version
        // with text such as "2.10\n".
        writeFile(mirror() + "/payload/opt/zelmor/version", version + "\n");
        const auto& key = updateKeys().catalogue;
        // Built once the package and payload are in place but before manifest.dat is written, so
        // it cannot cover the manifest. Files added to the update have to be written above this
        // point.
        std::string bytes = publish::Catalogue::fromFolder(mirror(), kProduct, key).bytes(key);
        writeFile(mirror() + "/" + kCatalogue, bytes);

        // manifest.dat does not exist yet, so the walk does not list it either.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(mirror()))
            if (e.is_regular_file() && e.path().filename() != kCatalogue)
                files.push_back(fs::relative(e.path(), mirror()).generic_string());
        // Directory iteration has no set order; sorting makes the manifest the same on every run.
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines{"# published for the test"};
        for (const auto& f : files) {
            // The manifest names files with backslashes, so payload/opt/zelmor/version is listed
            // as payload\opt\zelmor\version. The file itself is still read by its slash path.
            std::string published = f;
            std::replace(published.begin(), published.end(), '/', '\\');
            lines.push_back(signing().line(published, readFile(mirror() + "/" + f)));
        }
        writeFile(mirror() + "/manifest.dat", signing().manifest(lines, signer));
    }

    void recordInstalled(const std::string& lastUpdated, const std::string& version) {
        RootDir::writePlist(stateList(), foundation::Dictionary{{"LastUpdated", lastUpdated},
                                                                {"CFBundleVersion", version}});
    }
    // A list that is missing, unreadable or no dictionary gives an empty dictionary, so tests can
    // check for "nothing recorded" without a case of their own.
    foundation::Dictionary stateEntries() const {
        auto v = foundation::readPropertyListFile(stateList());
        return v && v.value().isDictionary() ? v.value().asDictionary() : foundation::Dictionary{};
    }

    // Resets the record and the abort flag first, so that a second trigger in the same test cannot
    // pass on values left by the first. Both are members so that tests can look at them
    // afterwards.
    int32_t trigger(Sink& sink, bool more = false) {
        record_ = {};
        abort_ = 0;
        std::optional<Fatal> fatal;
        int32_t result = lk_update_trigger(record_, more, abort_, fatal, target(), sink);
        EXPECT_FALSE(fatal);
        return result;
    }

    // Starts the install helper the way a daemon that is about to be stopped did.
    pid_t startHelper() {
        // Uses kPackage and not package_, so this fits only tests that keep the default package.
        // The caller has to reap the returned pid with waitFor.
        std::string package = mirror() + "/" + kPackage;
        char* argv[] = {const_cast<char*>(kTrellick.c_str()), package.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, kTrellick.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn failed");
        return pid;
    }
    static int waitFor(pid_t pid) {
        int status = 0;
        // A signal may interrupt the wait; EINTR means the child has not been reaped yet, so it
        // waits again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // A record is two 32-bit words in host byte order, pid then result, 8 bytes in all. With 6
    // bytes the result is cut in half; with 9, one byte of the spare third word follows. More than
    // 12 would read past the array.
    void writeRecord(uint32_t pid, uint32_t result, size_t bytes = 8) {
        uint32_t words[3] = {pid, result, 0};
        std::string text(reinterpret_cast<const char*>(words), bytes);
        writeFile(pidFile(), text);
        chmod(pidFile().c_str(), 0600);
    }

    RootDir root_;
    // Tests may change the package before publish. info_ is derived from package_ once, at
    // construction, so it has to be set along with it, and the two members must stay in this
    // order.
    std::string package_ = kPackage;
    std::string info_ = package_ + "/Contents/Info.plist";
    lk_status_record record_{};
    uint8_t abort_ = 0;
};

TEST_F(InstallTest, InstallsThroughTheHelperAndRecordsTheDate) {
    // "2.10" is newer than "2.9" only when the parts are compared as numbers.
    recordInstalled("before", "2.9");
    publish("2.10", standIn());
    Sink sink;
    // The flag for more work to come is passed as true here and has to turn up in each report.
    EXPECT_EQ(trigger(sink, true), kLKInstallDone);
    EXPECT_EQ(record_.state, kLKStatusUpdated);
    EXPECT_EQ(abort_, 0);
    ASSERT_FALSE(sink.reports.empty());
    EXPECT_TRUE(sink.allInstalling(true));
    EXPECT_EQ(readFile(installed()), "2.10\n");
    // A finished installation leaves no record behind, so a later start finds nothing to resume.
    EXPECT_FALSE(fs::exists(pidFile()));
    auto list = stateEntries();
    ASSERT_TRUE(list["LastUpdated"].isString());
    EXPECT_NE(list["LastUpdated"].asString(), "before");
    EXPECT_EQ(list["CFBundleVersion"], foundation::Value("2.10"));
    // Day and hour may have one digit, minutes and seconds have two, as in "at 9:05:07 PM", and
    // some text such as a time zone has to follow.
    EXPECT_TRUE(std::regex_match(list["LastUpdated"].asString(),
                                 std::regex("[A-Z][a-z]+ [0-9]{1,2}, [0-9]{4} at "
                                            "[0-9]{1,2}:[0-9]{2}:[0-9]{2} [AP]M .+")))
        << list["LastUpdated"].asString();
}

TEST_F(InstallTest, RefusedPackagesStartNoHelper) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"signer outside the root", [&] { publish("3.0", standIn(), "late"); }},
        {"file changed after signing",
         [&] {
             publish("3.0", standIn());
             writeFile(mirror() + "/payload/opt/zelmor/version", "4.0\n");
         }},
        {"deployer planted beside the signed one",
         [&] {
             publish("3.0", standIn());
             writeFile(mirror() + "/" + kPackage + "/Contents/MacOS/tools/Rollsetter",
                       "#!/bin/sh\nexit 0\n");
         }},
        // An older update, validly signed, served again.
        {"older version replayed", [&] { publish("1.9.9", standIn()); }},
        {"package without a version", [&] { publish("", standIn()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With 2.0 recorded, the 3.0 offered by the first three cases would be new enough, so
        // their refusal must come from the signature or the files. 1.9.9 fails on its first part,
        // 1 against 2.
        recordInstalled("before", "2.0");
        c.prepare();
        Sink sink;
        EXPECT_EQ(trigger(sink), kLKInstallFailed);
        EXPECT_EQ(record_.state, kLKStatusUpdateError);
        // Error 1 with no reports marks a package turned down before a helper ran. A helper that
        // ran and failed gives error 0, as in FailingHelperKeepsTheRecordedDate.
        EXPECT_EQ(record_.error, 1u);
        EXPECT_TRUE(sink.reports.empty());
        EXPECT_FALSE(fs::exists(pidFile()));
        EXPECT_FALSE(fs::exists(installed()));
        auto list = stateEntries();
        EXPECT_EQ(list["LastUpdated"], foundation::Value("before"));
        EXPECT_EQ(list["CFBundleVersion"], foundation::Value("2.0"));
    }
}

// Before the daemon has recorded an installation (a fresh install, or one after the
// state was purged) the product's own version file is the floor.
TEST_F(InstallTest, FirstUpdateIsHeldToTheProductsOwnVersion) {
    // The floor itself is allowed: "2" equals "2.0.0" because missing parts count as zero. White
    // space after the number is ignored, so "2.0 " still keeps out 1.0. With no file, or one that
    // holds no version, there is no floor and 1.0 installs.
    struct Case {
        const char* what;
        const char* productVersion;  // nullptr: no version file
        const char* offered;
        bool installs;
    } cases[] = {
        {"older than the product", "2.0.0\n", "1.9", false},
        {"the product's own version", "2.0.0\n", "2", true},
        {"newer than the product", "2.0.0\n", "2.0.1", true},
        {"no line break, trailing blank", "2.0 ", "1.0", false},
        {"no version file", nullptr, "1.0", true},
        {"a version file that is no version", "unknown\n", "1.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A list left by an earlier case would hold a recorded version and the product's file
        // would not be put to the test. The installed tree goes too, so that its presence speaks
        // for this case alone.
        fs::remove(stateList());
        fs::remove_all(root_ / "installed");
        fs::remove(root_ / "opt/zelmor/version");
        if (c.productVersion) writeFile(root_ / "opt/zelmor/version", c.productVersion);
        publish(c.offered, standIn());
        Sink sink;
        EXPECT_EQ(trigger(sink), c.installs ? kLKInstallDone : kLKInstallFailed);
        EXPECT_EQ(fs::exists(installed()), c.installs);
        auto list = stateEntries();
        if (c.installs) {
            EXPECT_EQ(record_.state, kLKStatusUpdated);
            EXPECT_EQ(list["CFBundleVersion"], foundation::Value(c.offered));
        } else {
            EXPECT_EQ(record_.state, kLKStatusUpdateError);
            EXPECT_EQ(record_.error, 1u);
            EXPECT_TRUE(sink.reports.empty());
            // A refusal must not create the state list, or its content could take over as the
            // floor.
            EXPECT_TRUE(list.empty());
        }
    }
}

// The package the product installs holds its Info.plist deeper down; the manifest
// may list it anywhere, and the version that keeps older packages out is read from
// that same file.
TEST_F(InstallTest, VersionIsReadWhereTheManifestListsTheInfoPlist) {
    package_ = "Zelmor Anti-Virus.pkg";
    // Both members are set before publish, which writes the version to this deeper path and
    // nowhere else in the package.
    info_ = package_ + "/Contents/Packages/ZelmorAV.mpkg/Contents/Info.plist";
    publish("2.1", standIn());
    Sink sink;
    EXPECT_EQ(trigger(sink), kLKInstallDone);
    EXPECT_EQ(stateEntries()["CFBundleVersion"], foundation::Value("2.1"));

    // 2.0 is below the 2.1 just recorded. The refusal shows that the version was read from the
    // deeper file both times.
    publish("2.0", standIn());
    Sink older;
    EXPECT_EQ(trigger(older), kLKInstallFailed);
    EXPECT_EQ(record_.error, 1u);
    EXPECT_EQ(stateEntries()["CFBundleVersion"], foundation::Value("2.1"));
}

TEST_F(InstallTest, FailingHelperKeepsTheRecordedDate) {
    recordInstalled("before", "2.0");
    // The deployer prints a line and then exits with 3, without touching the payload.
    publish("2.1", "echo Installing\nexit 3\n");
    Sink sink;
    EXPECT_EQ(trigger(sink), kLKInstallFailed);
    EXPECT_EQ(record_.state, kLKStatusUpdateError);
    EXPECT_EQ(record_.error, 0u);
    EXPECT_TRUE(sink.allInstalling(false));
    EXPECT_FALSE(fs::exists(pidFile()));
    EXPECT_EQ(stateEntries()["LastUpdated"], foundation::Value("before"));
    EXPECT_EQ(stateEntries()["CFBundleVersion"], foundation::Value("2.0"));
}

TEST_F(InstallTest, AbortLeavesTheHelperRunning) {
    // Two FIFOs steer the deployer: it writes to "up" once it runs, then waits on "go" until the
    // test lets it carry on.
    std::string go = fifo("go"), up = fifo("up");
    publish("2.1", "echo up > " + up + "\nread x < " + go + "\n" + standIn());
    Sink sink;
    // The first report comes while the deployer waits for "go": answer abort then.
    sink.answer = [&](size_t) {
        // Without this read the script would stay stuck opening "up" and never get to its read of
        // "go".
        readLine(up);
        return uint8_t{kLKAbort};
    };
    EXPECT_EQ(trigger(sink), kLKInstallAborted);
    EXPECT_EQ(abort_, 1);
    EXPECT_EQ(sink.reports.size(), 1u);

    // The helper's record stays for a later resume, and the helper carries on.
    auto file = InstallHelperRecord::open(pidFile());
    ASSERT_TRUE(file);
    auto running = file->read();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->result, kHelperRunning);
    // Held means another process has the lock, which is the proof that the helper is alive; the
    // pid in the record is not enough.
    EXPECT_EQ(file->lock(), InstallHelperRecord::Lock::Held);
    writeLine(go);
    int status = waitFor(static_cast<pid_t>(running->pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The record opened before the helper ended is read again: its result has gone from
    // kHelperRunning to 0, so the helper updates the file in place.
    EXPECT_EQ(file->read()->result, 0u);
    EXPECT_EQ(readFile(installed()), "2.1\n");
}

TEST_F(InstallTest, HelperStartsCleanInASessionOfItsOwn) {
    // What the daemon's worker carries: blocked stop signals, an ignored SIGPIPE and
    // a descriptor without close-on-exec. None of it may reach the helper.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    // The previous mask is kept in old, and the previous SIGPIPE action in previous, so both can
    // be put back after the run.
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    std::string leak = root_ / "leaked";
    writeFile(leak, "");
    // Opened without O_CLOEXEC, so a plain spawn would hand this descriptor down to the child.
    int leaked = open(leak.c_str(), O_RDONLY);

    // The deployer reports on the helper, the parent of its guard.
    std::string probe = root_ / "probe";
    // $PPID is the guard, and field 4 of its stat file is its parent, the helper, kept in g. The
    // probe then collects the helper's signal masks, the targets of its descriptors and its
    // environment with one entry per line. Field 6 is the session id, which equals the pid only
    // for a session leader. Tools are named by full path because the environment has no PATH.
    publish("2.1",
            "g=$(set -- $(/bin/cat /proc/$PPID/stat); echo $4)\nh=/proc/$g\n"
            "/bin/grep -E '^(SigBlk|SigIgn)' $h/status > " +
                probe + "\n/usr/bin/stat -c %N $h/fd/* >> " + probe +
                "\n/usr/bin/tr '\\0' '\\n' < $h/environ >> " + probe +
                "\nset -- $(/bin/cat $h/stat)\n[ \"$6\" = \"$g\" ] && echo own-session >> " +
                probe + "\n" + standIn());
    Sink sink;
    int32_t result = trigger(sink);
    // Signal state is shared with the tests that follow, so it is restored before the checks, one
    // of which can leave the function early.
    close(leaked);
    sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(result, kLKInstallDone);

    std::string seen = readFile(probe);
    // The mask is printed as 16 hex digits, one bit per signal; zeros throughout mean nothing is
    // blocked.
    EXPECT_NE(seen.find("SigBlk:\t0000000000000000\n"), std::string::npos) << seen;
    // Signals 1-31; the C library keeps two of its own above them ignored in every
    // child it spawns.
    size_t ign = seen.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << seen;
    // "SigIgn:\t" is 8 characters long and 16 hex digits follow. Signal n is bit n-1, so an
    // ignored SIGPIPE, 13, would show as 0x1000, and 0x7fffffff keeps signals 1 to 31.
    EXPECT_EQ(std::stoull(seen.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << seen;
    // The descriptor listing prints the path each one points to, so the leaked file's name would
    // appear if it had been inherited.
    EXPECT_EQ(seen.find(leak), std::string::npos) << seen;
    EXPECT_NE(seen.find("/fd/0' -> '/dev/null'"), std::string::npos) << seen;
    EXPECT_NE(seen.find("/fd/2' -> '/dev/null'"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ZELMOR_ROOT=" + root_.path() + "\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("PATH="), std::string::npos) << seen;
    EXPECT_NE(seen.find("own-session"), std::string::npos) << seen;
}

TEST_F(InstallTest, ResumeTable) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int32_t state;
        uint32_t error;
    } cases[] = {
        {"no record", [] {}, kLKStatusUpToDate, 0},
        {"finished with 0", [&] { writeRecord(self, 0); }, kLKStatusUpToDate, 0},
        {"finished with 3", [&] { writeRecord(self, 3); }, kLKStatusUpdateError, 3},
        // A live pid (this test's) is no sign of the helper: only its lock is.
        {"running without the lock", [&] { writeRecord(self, kHelperRunning); },
         kLKStatusUpdateError, 3},
        {"short record", [&] { writeRecord(self, 3, 6); }, kLKStatusUpToDate, 0},
        {"long record", [&] { writeRecord(self, 3, 9); }, kLKStatusUpToDate, 0},
        {"record owned by another user",
         [&] {
             writeRecord(self, 3);
             // Giving a file to another user takes root rights. The content stays valid, so the
             // owner is the only reason to ignore the record.
             EXPECT_EQ(chown(pidFile().c_str(), 65534, 65534), 0);
         },
         kLKStatusUpToDate, 0},
        {"link to a record",
         [&] {
             writeRecord(self, 3);
             // The moved file is still a valid record; only the link in its place makes the case.
             fs::rename(pidFile(), root_ / "elsewhere");
             fs::create_symlink(root_ / "elsewhere", pidFile());
         },
         kLKStatusUpToDate, 0},
        {"FIFO in its place", [&] { mkfifo(pidFile().c_str(), 0600); }, kLKStatusUpToDate, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share one root: the record of the last one has to go, and the restart folder,
        // which most outcomes delete, has to be there again.
        fs::remove(pidFile());
        fs::create_directories(restart());
        // Puts a file in the folder, so that removing it has to cope with content.
        writeFile(restart() + "/rstrtidx.txt", "");
        c.prepare();
        lk_status_record given{};
        given.state = kLKStatusInterrupted;
        strcpy(given.server_url, "http://updates.example/av");
        Sink sink;
        lk_update_updating(given, sink, restart());
        // With no live helper to follow, exactly one report comes, the final one.
        ASSERT_EQ(sink.reports.size(), 1u);
        EXPECT_EQ(sink.reports[0].state, c.state);
        if (c.state == kLKStatusUpdateError) {
            EXPECT_EQ(sink.reports[0].error, c.error);
        }
        EXPECT_FALSE(sink.reports[0].more);
        // symlink_status checks the name itself, so a leftover link, FIFO or foreign record would
        // be noticed. Even a record that was ignored has to be cleared away.
        EXPECT_FALSE(fs::exists(fs::symlink_status(pidFile())));
        // The folder survives only an update error.
        EXPECT_EQ(fs::exists(restart()), c.state == kLKStatusUpdateError);
    }
}

TEST_F(InstallTest, ResumeFollowsALiveHelperToItsEnd) {
    struct Case {
        const char* what;
        bool killHelper;  // the helper dies while the deployer waits, and the deployer with it
        int32_t state;
    } cases[] = {
        {"helper finishes", false, kLKStatusUpdated},
        {"helper killed before it recorded a result", true, kLKStatusUpdateError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "installed");
        fs::create_directories(restart());
        std::string go = fifo("go"), up = fifo("up");
        publish("2.1", "echo up > " + up + "\nread x < " + go + "\n" + standIn());
        pid_t helper = startHelper();
        // Opening "up" waits for the deployer, so resuming cannot start before there is a helper
        // to find.
        readLine(up);  // the helper holds its lock and has written its record

        Sink sink;
        sink.answer = [&](size_t index) {
            if (index == 0 && c.killHelper) {
                // Reaping right after the kill makes sure the process is gone, and its lock with
                // it, before the follower looks again. Setting helper to -1 keeps the code below
                // from waiting for it a second time.
                kill(helper, SIGKILL);
                waitFor(helper);
                helper = -1;
            }
            // A killed helper took its deployer along: nobody reads the line then.
            if (index == 0 && !c.killHelper) writeLine(go);
            return uint8_t{kLKGoOn};
        };
        lk_status_record given{};
        given.state = kLKStatusInterrupted;
        lk_update_updating(given, sink, restart());
        if (helper > 0) {
            EXPECT_EQ(WEXITSTATUS(waitFor(helper)), 0);
        }

        // At least one report while the helper was alive and then the final one, which is set
        // apart below because its state differs.
        ASSERT_GE(sink.reports.size(), 2u);
        std::vector<Report> following(sink.reports.begin(), sink.reports.end() - 1);
        EXPECT_TRUE(std::all_of(following.begin(), following.end(), [](const Report& r) {
            return r.state == kLKStatusInstalling && !r.more;
        }));
        EXPECT_EQ(sink.reports.back().state, c.state);
        EXPECT_EQ(fs::exists(installed()), !c.killHelper);
        // The version the finished helper installed is what later packages are held to.
        auto list = stateEntries();
        // A killed helper recorded no result, so no version may be written down for it.
        EXPECT_EQ(list.count("CFBundleVersion"), c.killHelper ? 0u : 1u);
        if (!c.killHelper) {
            EXPECT_EQ(list["CFBundleVersion"], foundation::Value("2.1"));
        }
        // Following a helper records the version but not the date, unlike an installation through
        // trigger.
        EXPECT_EQ(list.count("LastUpdated"), 0u);
        // The second case expects no recorded version, and one left by the first would make it
        // fail.
        fs::remove(stateList());
        EXPECT_FALSE(fs::exists(pidFile()));
        EXPECT_EQ(fs::exists(restart()), c.state == kLKStatusUpdateError);
        // The next case makes new FIFOs under the same names.
        fs::remove(go);
        fs::remove(up);
    }
}

TEST_F(InstallTest, AbortWhileFollowingKeepsRecordAndRestartFolder) {
    std::string go = fifo("go"), up = fifo("up");
    publish("2.1", "echo up > " + up + "\nread x < " + go + "\n" + standIn());
    pid_t helper = startHelper();
    readLine(up);
    Sink sink;
    // Aborts at the first report, while the deployer still waits on "go". The record and the
    // folder have to stay, as a later resume needs both.
    sink.answer = [](size_t) { return uint8_t{kLKAbort}; };
    lk_status_record given{};
    given.state = kLKStatusInterrupted;
    lk_update_updating(given, sink, restart());
    EXPECT_EQ(sink.reports.size(), 1u);
    EXPECT_TRUE(fs::exists(pidFile()));
    EXPECT_TRUE(fs::exists(restart()));
    // Lets the deployer finish, so that the helper ends and can be reaped instead of outliving the
    // test.
    writeLine(go);
    EXPECT_EQ(WEXITSTATUS(waitFor(helper)), 0);
}

// Each part has to be a plain decimal number that fits 32 bits: 4294967295 is the largest, one
// more is refused. Empty parts, signs, blanks and letters are refused, and so is a version of nine
// parts.
TEST(BundleVersion, ParsesAndComparesDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // of a against b; 2: a is no version
    } cases[] = {
        {"2.10", "2.9", 1}, {"1.2", "1.2.0", 0},    {"1.2.1", "1.2", 1},
        {"10", "9.99", 1},  {"0.9", "1", -1},       {"4294967295", "1", 1},
        {"", "1", 2},       {"1..2", "1", 2},       {"1.", "1", 2},
        {".1", "1", 2},     {"1.2b", "1", 2},       {"+1", "1", 2},
        {" 1", "1", 2},     {"4294967296", "1", 2}, {"1.1.1.1.1.1.1.1.1", "1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        auto a = parseBundleVersion(c.a);
        auto b = parseBundleVersion(c.b);
        ASSERT_TRUE(b);
        if (c.order == 2) {
            EXPECT_FALSE(a);
            // There is no value in a to compare, so the case ends here.
            continue;
        }
        ASSERT_TRUE(a);
        int got = compareBundleVersions(*a, *b);
        // Reduces the result to -1, 0 or 1, so the comparison may return any number of the right
        // sign.
        EXPECT_EQ((got > 0) - (got < 0), c.order);
    }
}

}  // namespace
