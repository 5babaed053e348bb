// The vendor distribution path against the updater library's stand-in, loaded from
// the private root as the daemon loads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "FileServer.h"
#include "UpdateFixture.h"
#include "autoupdate/fetch/AutoUpdateUtility.h"
#include "autoupdate/install/Install.h"
#include "autoupdate/vendor/SoftwareUpdater.h"
#include "autoupdate/vendor/UpdaterVendor.h"
#include "foundation/resources/PropertyList.h"
#include "support/PrivateBus.h"
#include "support/SettingsServerProcess.h"

using namespace autoupdate;
using namespace update_test;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Copied into the private root by installLibrary(), so a test can delete the copy or change its
// mode without touching the build.
const std::string kBuiltLibrary =
    std::string(ZELMOR_BINARY_DIR) + "/standins/vendor-updater/libruxupdater.so";
// Without braces, as the repository's folder is named; context() adds them, so each run that uses
// it also goes through the trimming.
const std::string kProduct = "0C6E2D1A-5B7F-4E3C-9A2B-7D1E4F6A8B90";

struct Report {
    int32_t state;
    uint32_t error;  // 0 in the progress states
    bool more;
    uint32_t doneFiles;
};

// Keeps every report, repeated states included, because the tests count them.
class RecordingReporter : public UpdateReporter {
  public:
    std::function<bool(const lk_status_record&)> abortWhen = [](const lk_status_record&) {
        return false;
    };
    std::vector<Report> reports;

    uint8_t report(const lk_status_record* r, bool more) override {
        // Guards the list against reports from different threads. The condition is called with the
        // lock held, so it must not call report() itself, and the tests read reports without the
        // lock, after the run has returned.
        std::lock_guard lock(mutex_);
        bool progress = r->state == kLKStatusVendorUpdating;
        reports.push_back({r->state, progress ? 0 : r->error, more, r->done_files});
        return abortWhen(*r) ? kLKAbort : kLKGoOn;
    }
    // Unlike the Recorder of the engine test it does not merge equal neighbours: six progress
    // reports give six times 16.
    std::vector<int32_t> states() const {
        std::vector<int32_t> s;
        for (const auto& r : reports) s.push_back(r.state);
        return s;
    }

  private:
    std::mutex mutex_;
};

class VendorWorld {
  public:
    // Comes first, because the repository path is built from it and the library is installed below
    // it.
    RootDir root;
    std::string repo = root / "repo";
    VendorFolders folders = VendorFolders::installed();
    int installs = 0;

    VendorWorld() {
        installLibrary(0644);
        publish({{"manifest.dat", "manifest one"},
                 {"Contents/Info.plist", "<plist/>"},
                 {"Contents/MacOS/tool", "tool one"}});
    }

    // Can be called again to change the mode, since an existing copy is overwritten. chmod comes
    // after the copy, so the mode is the one asked for whatever the copy brought along.
    void installLibrary(mode_t mode) {
        std::string lib = updaterLibraryPath();
        fs::create_directories(fs::path(lib).parent_path());
        fs::copy_file(kBuiltLibrary, lib, fs::copy_options::overwrite_existing);
        chmod(lib.c_str(), mode);
    }

    // Writes the files and an index with one relative path per line. Files of an earlier call stay
    // on disk but drop out of the index if they are not listed again.
    void publish(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string index;
        for (const auto& [path, body] : files) {
            RootDir::write(repo + "/" + kProduct + "/files/" + path, body);
            index += path + "\n";
        }
        RootDir::write(repo + "/" + kProduct + "/index.txt", index);
    }
    void script(const std::string& text) {
        RootDir::write(repo + "/" + kProduct + "/script", text);
    }

    // A plain attempt without a proxy; tests change single fields of the returned copy.
    VendorAttempt attempt() const {
        VendorAttempt a;
        a.repository = "file://" + repo;
        a.credentials = VendorCredentials{"user", "secret"};
        return a;
    }
    VendorContext context() {
        VendorContext c;
        c.productIds = {"{" + kProduct + "}"};
        c.certificateFolder = root / "etc/zelmor/update";
        c.commonSettings = [] { return CommonSettings{"stable", "3.1"}; };
        // Counts and claims success without installing anything, so the states before it come from
        // the vendor path itself.
        c.install = [this](lk_status_record& r, bool, uint8_t&) {
            ++installs;
            r.state = kLKStatusUpdated;
            return int32_t{kLKInstallDone};
        };
        return c;
    }

    // Starts from a new record in the checking state and keeps the state it ends in. That end
    // state can differ from the last report: a cancelled run leaves Cancelled in the record
    // without reporting it.
    int run(RecordingReporter& reporter, const VendorAttempt& a, const VendorContext& c,
            uint8_t* abortOut = nullptr) {
        lk_status_record record{};
        record.state = kLKStatusChecking;
        uint8_t abort = 0;
        int result = wexa_update(a, record, abort, reporter, c);
        if (abortOut) *abortOut = abort;
        lastState = record.state;
        return result;
    }
    int run(RecordingReporter& reporter) { return run(reporter, attempt(), context()); }

    // The configuration as the library received it, read back from the warehouse. A missing or
    // unreadable file gives an empty dictionary, so the comparisons fail instead of the access.
    Dictionary keptConfiguration() const {
        auto v = foundation::readPropertyListFile(folders.warehouse + "/configuration.plist");
        return v && v.value().isDictionary() ? v.value().asDictionary() : Dictionary{};
    }

    // Matches no expected state until run() has been called.
    int32_t lastState = -1;
};

// Two equal inode numbers show that a folder was left in place and not replaced by a new one of
// the same name. A path that cannot be examined gives 0.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(VendorUpdater, ConfigurationGivenToTheLibrary) {
    std::string user = "proxyuser", password = "proxypass";
    struct Case {
        const char* name;
        std::vector<std::string> guids;
        // No value and an empty dictionary are different cases: the first leaves the proxy entry
        // out, the second passes an empty one.
        std::optional<Dictionary> proxy;
        CommonSettings common;
        // The expected identifier: the first of guids without its braces, or the default when the
        // list is empty or its first entry is. In that last case the second entry, "X", is not
        // used instead.
        std::string product;
    } cases[] = {
        {"braces trimmed, no proxy",
         {"{{" + kProduct + "}"},
         std::nullopt,
         {"stable", "3.1"},
         kProduct},
        {"no products: the default", {}, Dictionary{}, {"stable", "3.1"}, kDefaultVendorProduct},
        {"empty first product",
         {"", "X"},
         std::nullopt,
         {"stable", std::nullopt},
         kDefaultVendorProduct},
        {"manual proxy without user",
         {kProduct},
         AutoUpdateUtility::proxyDictionary(ProxyType::Manual, "proxy.example", 3128, nullptr,
                                            &password),
         {std::nullopt, "3.1"},
         kProduct},
        {"manual proxy with user",
         {kProduct},
         AutoUpdateUtility::proxyDictionary(ProxyType::Manual, "proxy.example", 3128, &user,
                                            &password),
         {"stable", "3.1"},
         kProduct},
    };
    for (const auto& c : cases) {
        VendorWorld w;
        // Makes the run end at the catalogue, after the configuration has been handed over; hence
        // the same failed result for every case.
        w.script("available 3\n");  // the configuration is all this test looks at
        VendorAttempt a = w.attempt();
        a.proxy = c.proxy;
        VendorContext ctx = w.context();
        ctx.productIds = c.guids;
        ctx.commonSettings = [&] { return c.common; };
        RecordingReporter reporter;
        EXPECT_EQ(w.run(reporter, a, ctx), kWexaCatalogueFailed) << c.name;

        Dictionary kept = w.keptConfiguration();
        EXPECT_EQ(kept["productIDs"], Value(foundation::Array{c.product})) << c.name;
        EXPECT_EQ(kept["repository"], Value(a.repository)) << c.name;
        EXPECT_EQ(kept["repositoryName"], Value("wexa.live")) << c.name;
        EXPECT_EQ(kept["localRepository"], Value(w.folders.warehouse)) << c.name;
        EXPECT_EQ(kept["distributionDirectory"], Value(w.folders.distribution)) << c.name;
        EXPECT_EQ(kept["cacheDirectory"], Value(w.folders.mirror)) << c.name;
        // The kept file shows that a password was passed but not what it is.
        EXPECT_EQ(kept["credentials"],
                  Value(Dictionary{{"username", "user"}, {"password", "(set)"}}))
            << c.name;
        // The list given to the library ends at its first missing value.
        EXPECT_EQ(kept.count("alwaysUse"), c.common.warehouseTag ? 1u : 0u) << c.name;
        // The version follows the tag in the list. With no tag but version "3.1" both entries are
        // missing; with "stable" and no version just this one is.
        EXPECT_EQ(kept.count("localVersion"),
                  c.common.warehouseTag && c.common.productVersion ? 1u : 0u)
            << c.name;
        EXPECT_EQ(kept.count("proxy"), c.proxy ? 1u : 0u) << c.name;
        // The checks below are for the manual proxies; the other cases have no host to look at.
        if (!c.proxy || c.proxy->empty()) continue;
        Dictionary proxy = kept["proxy"].asDictionary();
        // One manual proxy is entered for several protocols, so HTTPS and FTP are sampled here and
        // HTTP through its user entries.
        EXPECT_EQ(proxy["HTTPSProxy"], Value("proxy.example")) << c.name;
        EXPECT_EQ(proxy["FTPPort"], Value(int64_t{3128})) << c.name;
        // Decided by the case's name: "without user" does not contain "with user". Renaming a case
        // can therefore change what is expected of it.
        bool withUser = std::string(c.name).find("with user") != std::string::npos;
        EXPECT_EQ(proxy.count("HTTPUser"), withUser ? 1u : 0u) << c.name;
        // Both manual cases pass a password, but it is entered only together with a user.
        EXPECT_EQ(proxy.count("HTTPPassword"), withUser ? 1u : 0u) << c.name;
    }
}

TEST(VendorUpdater, FirstUpdateThenUpToDateThenChanges) {
    VendorWorld w;
    RecordingReporter first;
    EXPECT_EQ(w.run(first), kWexaInstalled);
    // Three reports of state 16 come before the first file is done, then one for each of the three
    // files, then 5 and the result.
    EXPECT_EQ(first.states(), (std::vector<int32_t>{16, 16, 16, 16, 16, 16, 5, 1}));
    // One report per finished file, counted, and never holding the lock.
    for (uint32_t i = 1; i <= 3; ++i) {
        // For i from 1 to 3 this looks at reports 3, 4 and 5, the ones that follow the three
        // opening reports.
        EXPECT_EQ(first.reports[2 + i].doneFiles, i);
        EXPECT_FALSE(first.reports[2 + i].more);
    }
    EXPECT_EQ(w.installs, 1);
    // The downloaded distribution must not stay behind next to the mirror once it is installed.
    EXPECT_FALSE(fs::exists(w.folders.distribution));
    EXPECT_EQ(RootDir::readLines(w.folders.mirror + "/Contents/MacOS/tool"),
              std::vector<std::string>{"tool one"});
    struct stat st {};
    ASSERT_EQ(stat((w.folders.mirror + "/Contents/MacOS/tool").c_str(), &st), 0);
    // The mode is set by the update, not taken from the repository, where the file was written
    // without any special mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The same distribution again: up to date, the mirror left as it is.
    ino_t mirror = inodeOf(w.folders.mirror);
    RecordingReporter again;
    EXPECT_EQ(w.run(again), kWexaUpToDate);
    EXPECT_EQ(again.states().back(), kLKStatusUpToDate);
    EXPECT_FALSE(again.reports.back().more);
    EXPECT_EQ(inodeOf(w.folders.mirror), mirror);
    EXPECT_EQ(w.installs, 1);

    // Equal manifests but one file changed, or no manifest in the mirror: installed.
    w.publish({{"manifest.dat", "manifest one"},
               {"Contents/Info.plist", "<plist/>"},
               {"Contents/MacOS/tool", "tool two"}});
    RecordingReporter changed;
    EXPECT_EQ(w.run(changed), kWexaInstalled);
    EXPECT_EQ(w.installs, 2);
    // With the repository unchanged, the missing manifest alone has to cause a new installation,
    // which also brings it back.
    fs::remove(w.folders.mirror + "/manifest.dat");
    RecordingReporter noManifest;
    EXPECT_EQ(w.run(noManifest), kWexaInstalled);
    EXPECT_EQ(w.installs, 3);
    EXPECT_TRUE(fs::exists(w.folders.mirror + "/manifest.dat"));
}

TEST(VendorUpdater, FromAnHttpRepository) {
    VendorWorld w;
    std::string files = kProduct + "/files/";
    // The paths are relative to the repository folder. The script is left out on purpose: its 404
    // must not stop the update.
    FileServer server(w.root, w.repo,
                      {kProduct + "/index.txt", files + "manifest.dat",
                       files + "Contents/Info.plist", files + "Contents/MacOS/tool"});
    std::string base = server.base();
    VendorAttempt a = w.attempt();
    a.repository = base;
    RecordingReporter reporter;
    EXPECT_EQ(w.run(reporter, a, w.context()), kWexaInstalled);
    EXPECT_EQ(RootDir::readLines(w.folders.mirror + "/Contents/MacOS/tool"),
              std::vector<std::string>{"tool one"});
    EXPECT_EQ(server.requests().size(), 5u);  // the script (404), the index, three files
}

TEST(VendorUpdater, CancelWhileDownloading) {
    VendorWorld w;
    // The second file waits for a flag that never comes: only the cancel ends it.
    w.script("hold never\n");
    RecordingReporter reporter;
    reporter.abortWhen = [](const lk_status_record& r) {
        // Abort is answered to the report of the first finished file, at a moment when the second
        // one cannot finish.
        return r.state == kLKStatusVendorUpdating && r.done_files == 1;
    };
    uint8_t abort = 0;
    EXPECT_EQ(w.run(reporter, w.attempt(), w.context(), &abort), kWexaAborted);
    EXPECT_EQ(abort, 1);
    // Cancelled is found in the record only; the list below ends with the fourth progress report,
    // the one that was answered with abort.
    EXPECT_EQ(w.lastState, kLKStatusCancelled);
    EXPECT_EQ(reporter.states(), (std::vector<int32_t>{16, 16, 16, 16}));
    EXPECT_EQ(w.installs, 0);
    // No earlier run made a mirror, so a partial download would show here as a new folder.
    EXPECT_FALSE(fs::exists(w.folders.mirror));
}

TEST(VendorUpdater, FailuresOfThisServer) {
    struct Case {
        const char* name;
        // Runs after the world is complete, so each case takes away or spoils one thing in an
        // otherwise working repository.
        std::function<void(VendorWorld&)> setUp;
        int result;
        // How far the run got: a library that cannot be used gives no 16 at all, a failed
        // catalogue two, a failed download three, and a failed installation the full sequence with
        // 8 in place of 1.
        std::vector<int32_t> states;
        uint32_t error;
    } cases[] = {
        {"no library",
         [](VendorWorld&) { fs::remove(updaterLibraryPath()); },
         kWexaCatalogueFailed,
         {6},
         7},
        {"library others may write",
         [](VendorWorld& w) { w.installLibrary(0666); },
         kWexaCatalogueFailed,
         {6},
         7},
        {"no catalogue",
         [](VendorWorld& w) { fs::remove(w.repo + "/" + kProduct + "/index.txt"); },
         kWexaCatalogueFailed,
         {16, 16, 6},
         0},
        {"catalogue refused",
         [](VendorWorld& w) { w.script("available 4\ndetails bad\n"); },
         kWexaCatalogueFailed,
         {16, 16, 6},
         0},
        {"download failed",
         [](VendorWorld& w) { w.script("download 5\n"); },
         kWexaDownloadFailed,
         {16, 16, 16, 6},
         8},
        {"installation failed",
         [](VendorWorld&) {},
         kWexaDownloadFailed,
         {16, 16, 16, 16, 16, 16, 5, 8},
         1},
    };
    for (const auto& c : cases) {
        VendorWorld w;
        c.setUp(w);
        VendorContext ctx = w.context();
        // This failure lies in the context and not in the repository, so setUp cannot make it. The
        // case is found by its exact name.
        if (std::string(c.name) == "installation failed")
            ctx.install = [](lk_status_record& r, bool, uint8_t&) {
                r.state = kLKStatusUpdateError;
                r.error = 1;
                return int32_t{kLKInstallFailed};
            };
        VendorAttempt a = w.attempt();
        // Says that another server follows; the check of the last report at the end of the loop
        // depends on it.
        a.more = true;
        RecordingReporter reporter;
        // A failed installation returns the same code as a failed download; the state and the
        // error tell them apart.
        EXPECT_EQ(w.run(reporter, a, ctx), c.result) << c.name;
        EXPECT_EQ(reporter.states(), c.states) << c.name;
        EXPECT_EQ(reporter.reports.back().error, c.error) << c.name;
        // A failure keeps the lock for the secondary server.
        EXPECT_TRUE(reporter.reports.back().more) << c.name;
    }
}

TEST(VendorUpdater, AbortAnswerEndsAtOnce) {
    VendorWorld w;
    RecordingReporter reporter;
    // Answers abort to the very first report, so a second report would mean that the answer was
    // not heeded.
    reporter.abortWhen = [](const lk_status_record&) { return true; };
    uint8_t abort = 0;
    EXPECT_EQ(w.run(reporter, w.attempt(), w.context(), &abort), kWexaAborted);
    EXPECT_EQ(abort, 1);
    EXPECT_EQ(reporter.reports.size(), 1u);

    lk_status_record cancelling{};
    // The record comes in already cancelling. The run must return before it reports anything,
    // which is why the reporter stays empty.
    cancelling.state = kLKStatusCancelling;
    RecordingReporter none;
    abort = 0;
    EXPECT_EQ(wexa_update(w.attempt(), cancelling, abort, none, w.context()), kWexaAborted);
    EXPECT_TRUE(none.reports.empty());
}

TEST(VendorUpdater, PermissionsNeverFollowLinks) {
    RootDir root;
    std::string mirror = root / "mirror", outside = root / "outside";
    RootDir::write(mirror + "/Contents/file", "x");
    RootDir::write(outside, "secret");
    // 0600 differs from the 0755 that the mirror's entries get, so a change made through the link
    // would show.
    chmod(outside.c_str(), 0600);
    chmod((mirror + "/Contents").c_str(), 0700);
    fs::create_symlink(outside, mirror + "/Contents/link");
    // This link leads to the folder that holds the mirror itself. Following it would leave the
    // mirror and come round to it again.
    fs::create_directory_symlink(root.path(), mirror + "/dirlink");
    EXPECT_EQ(setPermissions(mirror), 0);
    struct stat st {};
    stat(outside.c_str(), &st);
    // stat follows no link here, as it is given the outside file's own path; the mask 07777 also
    // covers the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    stat((mirror + "/Contents").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    stat((mirror + "/Contents/file").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A folder that does not exist counts as done, not as an error.
    EXPECT_EQ(setPermissions(root / "missing"), 0);
}

TEST(VendorUpdater, RequiresUpdate) {
    struct Case {
        const char* name;
        // Gets the mirror first and the downloaded folder second, both filled alike. "12345" has
        // the length of the "abcde" it replaces, so sizes alone do not settle that case.
        std::function<void(const std::string& cache, const std::string& download)> change;
        bool needed;
    } cases[] = {
        {"same", [](auto&, auto&) {}, false},
        {"manifest differs",
         [](auto&, auto& d) { RootDir::write(d + "/manifest.dat", "manifest two"); }, true},
        {"no manifest in the mirror", [](auto& c, auto&) { fs::remove(c + "/manifest.dat"); },
         true},
        {"extra file", [](auto&, auto& d) { RootDir::write(d + "/a/extra", ""); }, true},
        {"same size, other bytes", [](auto&, auto& d) { RootDir::write(d + "/a/b", "12345"); },
         true},
        {"file in place of a link",
         [](auto& c, auto& d) {
             // The file's text is the same as the link's target, "b", so the two differ in kind
             // and not in that text.
             fs::create_symlink("b", c + "/a/l");
             RootDir::write(d + "/a/l", "b");
         },
         true},
        {"same links",
         [](auto& c, auto& d) {
             // Equal links on both sides are no difference, so a link by itself must not force an
             // update.
             fs::create_symlink("b", c + "/a/l");
             fs::create_symlink("b", d + "/a/l");
         },
         false},
    };
    for (const auto& c : cases) {
        RootDir root;
        std::string cache = root / "CID", download = root / "warehouse/CID";
        // Both folders start out equal, so the case's own change is the one possible reason for an
        // update.
        for (const auto& f : {cache, download}) {
            RootDir::write(f + "/manifest.dat", "manifest one");
            RootDir::write(f + "/a/b", "abcde");
        }
        c.change(cache, download);
        SoftwareUpdater u;
        u.setCacheDirectory(cache);
        u.setDownloadDirectory(download);
        EXPECT_EQ(u.requiresUpdate(), c.needed) << c.name;
    }
}

TEST(AutoUpdateUtility, GuidsProxiesAndLogTime) {
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("{ABC}"), "ABC");
    // Braces are cut from both ends in any order and number, while those inside stay.
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("}{A{B}C}{"), "A{B}C");
    EXPECT_EQ(AutoUpdateUtility::sanitizeGuid("{}"), "");

    std::string user = "u", pw = "p";
    auto manual =
        AutoUpdateUtility::proxyDictionary(ProxyType::Manual, "proxy.example", 3128, &user, &pw);
    // The scheme selects which protocol's entries are read from the dictionary; a manual proxy has
    // them for https as well.
    CurlProxyOptions o = curlProxyOptions(manual, "https");
    EXPECT_EQ(o.proxy, "proxy.example");
    EXPECT_EQ(o.port, 3128);
    EXPECT_TRUE(o.hasUser);
    EXPECT_EQ(o.user, "u");
    EXPECT_EQ(o.password, "p");
    auto noUser =
        AutoUpdateUtility::proxyDictionary(ProxyType::Manual, "proxy.example", 3128, nullptr, &pw);
    // The password given without a user does not count as a login.
    EXPECT_FALSE(curlProxyOptions(noUser, "http").hasUser);
    // Without a proxy host the transfer is told to use none, not the environment's.
    EXPECT_EQ(curlProxyOptions(Dictionary{}, "http").proxy, "");

    // One variable is set and the other two removed, so the result has entries for HTTP alone,
    // whatever the environment of the test program held.
    setenv("http_proxy", "http://envproxy.example:8888/", 1);
    unsetenv("https_proxy");
    unsetenv("ftp_proxy");
    auto system = AutoUpdateUtility::proxyDictionary(ProxyType::System, "", 0, nullptr, nullptr);
    // Removed as soon as the dictionary is made, so that transfers in later tests do not go to
    // this proxy.
    unsetenv("http_proxy");
    EXPECT_EQ(system, (Dictionary{{"HTTPProxy", "envproxy.example"}, {"HTTPPort", int64_t{8888}}}));

    // 28 December 2026 lies in week 53 of 2026 but 31 December 2029 in week 1 of
    // 2030: the log shows the calendar year.
    setenv("TZ", "UTC", 1);
    // The time functions take up a changed TZ only here, so it is called after setting the
    // variable and again after removing it.
    tzset();
    // 1893369600 is midnight UTC on 31 December 2029, and 3661 seconds are one hour, one minute
    // and one second. A year taken from the week number would read 2030.
    EXPECT_EQ(AutoUpdateUtility::logTime(1893369600 + 3661), "01:01:01 31 December 2029");
    unsetenv("TZ");
    tzset();
}

TEST(VendorUpdater, CommonSettingsFromTheSettingsServer) {
    RootDir root;
    zelmor_test::PrivateBus bus;
    for (bool present : {true, false}) {
        // Present in both rounds, so that in the second one the settings exist and just the two
        // values looked for are missing.
        Dictionary common{{"SomeSetting", 1}};
        if (present) {
            common["versionDictionary"] = Dictionary{{"ProductVersion", "4.2"}};
            common["warehouseTagString"] = "beta";
        }
        RootDir::writePlist(root / "settings.plist",
                            Dictionary{{"com.zelmor.CommonPreferences", common}});
        // Started after its file is written and ended with the round, so the second round cannot
        // get the answers of the first. The bus is outside the loop and serves both.
        zelmor_test::SettingsServerProcess server(root / "settings.plist",
                                                  {"com.zelmor.CommonPreferences"});
        CommonSettings s = readCommonSettings();
        // Missing values come back as no value rather than as empty strings, which is what lets
        // the vendor path leave them out of the library's list.
        EXPECT_EQ(s.warehouseTag, present ? std::optional<std::string>("beta") : std::nullopt);
        EXPECT_EQ(s.productVersion, present ? std::optional<std::string>("4.2") : std::nullopt);
    }
}
