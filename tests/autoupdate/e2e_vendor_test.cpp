// Updating from the vendor's distribution service end to end: the real daemon loads
// the updater library's stand-in from the private root, which fills its distribution
// folder from a repository on the loopback HTTP server; the daemon swaps it into the
// mirror and installs it through the install helper. ZelmorUpdate watches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "EndToEndFixture.h"

using namespace autoupdate;
using namespace update_test;

namespace {

// The world with the vendor service on the loopback server: its redirect file names
// the repository "/repo", where the library finds the published update folder.
class VendorWorld : public EndToEndWorld {
  public:
    explicit VendorWorld(const foundation::Dictionary& settings = {}) : EndToEndWorld(settings) {
        useVendorService("/");
    }

    // Publishes version `version` and lays the update folder out as the library's
    // repository (its files, an index of them); the redirect file goes beside.
    void publishVendor(const std::string& version) {
        publish(version);
        std::string repo = vendorRepository();
        fs::remove_all(repo);
        std::vector<std::string> paths;
        for (const auto& e : fs::recursive_directory_iterator(cid()))
            if (e.is_regular_file()) paths.push_back(fs::relative(e.path(), cid()).string());
        std::sort(paths.begin(), paths.end());
        std::string index;
        for (const auto& p : paths) {
            fs::create_directories(fs::path(repo + "/files/" + p).parent_path());
            fs::copy_file(cid() + "/" + p, repo + "/files/" + p);
            index += p + "\n";
        }
        RootDir::write(repo + "/index.txt", index);
        chmod((repo + "/files/" + kDeployer).c_str(), 0755);
        RootDir::write(cid() + "/server.txt", server.base() + "/repo");
        files = paths;
    }
    // The repository's request target of a distribution file.
    std::string fileTarget(const std::string& path) const {
        return repository() + "/files/" + target(path).substr(std::string("/CID/").size());
    }

    // The repository's request target.
    std::string repository() const {
        return "/repo/" + fs::path(vendorRepository()).filename().string();
    }

    static foundation::Dictionary vendorPrimary() { return {{"PrimaryServerType", 0}}; }

    std::optional<int64_t> persistedDownloadError() const {
        auto v = foundation::readPropertyListFile(statusFile);
        if (!v || !v.value().isDictionary() || !v.value()["LastDownloadError"].isInteger())
            return std::nullopt;
        return v.value()["LastDownloadError"].integerOr(-1);
    }

    std::vector<std::string> files;  // of the last publishVendor, in index order
};

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether `texts` holds entries starting with each of `prefixes`, in that order.
bool inOrder(const std::vector<std::string>& texts, const std::vector<std::string>& prefixes) {
    auto at = texts.begin();
    for (const auto& p : prefixes) {
        at = std::find_if(at, texts.end(), [&](const std::string& t) { return t.starts_with(p); });
        if (at == texts.end()) return false;
        ++at;
    }
    return true;
}

// The login the settings server holds for the primary server.
foundation::Dictionary login() {
    return EndToEndWorld::credentials("Primary", "jo", "pw");
}

const std::string kVendorBanner = "Checking primary server...\n\nDownloading...\n\n";

}  // namespace

TEST(EndToEndVendor, UpdateThroughTheLibraryThenUpToDateLeavesTheMirror) {
    VendorWorld w(login());
    w.installUpdaterLibrary(0644);
    w.publishVendor("1");
    w.usePreferences(VendorWorld::vendorPrimary());
    auto daemon = w.startDaemon();
    ASSERT_TRUE(daemon->running());

    auto client = w.runClient();
    EXPECT_EQ(client->finish(), 0);
    EXPECT_EQ(client->out(), kBanner);
    EXPECT_EQ(client->err(),
              kVendorBanner + "Updating Zelmor Anti-Virus...\n\nZelmor Anti-Virus was updated");
    EXPECT_EQ(w.installedVersion(), "1");
    EXPECT_TRUE(w.waitPersisted(kLKStatusUpdated));
    EXPECT_TRUE(w.lastUpdated());
    EXPECT_EQ(w.installedBundleVersion(), "1");
    EXPECT_EQ(w.mirrorFile(VendorWorld::kVersionFile), "1\n");

    // The redirect file, then the repository it names: every file once, no catalogue
    // of the daemon's own.
    std::vector<std::string> expected{"/CID/server.txt", w.repository() + "/script",
                                      w.repository() + "/index.txt"};
    for (const auto& f : w.files) expected.push_back(w.fileTarget(f));
    EXPECT_EQ(w.server.requests(), expected);

    auto log = w.logTexts(8);
    EXPECT_TRUE(inOrder(
        log, {"Updating catalogue information at ", "Catalogue updated at ", "Download started at ",
              "Download completed at ", "Update started at ", "Update completed at "}));
    EXPECT_NE(log.back().find("Zelmor Anti-Virus was updated"), std::string::npos) << log.back();

    // The same distribution again: up to date, the installed mirror left in place.
    ino_t mirror = inodeOf(w.mirror), manifest = inodeOf(w.mirror + "/manifest.dat");
    auto lastUpdated = w.lastUpdated();
    auto again = w.runClient();
    EXPECT_EQ(again->finish(), 0);
    EXPECT_EQ(again->out(), kBanner + "Zelmor Anti-Virus is up-to-date\n\n");
    // The library always fetches the whole distribution; the daemon says it is
    // updating before it compares it with the mirror.
    EXPECT_EQ(again->err(), kVendorBanner + "Updating Zelmor Anti-Virus...\n\n");
    EXPECT_TRUE(w.waitPersisted(kLKStatusUpToDate));
    EXPECT_EQ(inodeOf(w.mirror), mirror);
    EXPECT_EQ(inodeOf(w.mirror + "/manifest.dat"), manifest);
    EXPECT_EQ(w.lastUpdated(), lastUpdated);
    EXPECT_TRUE(inOrder(w.logTexts(), {"Download completed at ", "Software is up-to-date at "}));
}

TEST(EndToEndVendor, CtrlCWhileTheLibraryDownloadsCancelsTheRun) {
    VendorWorld w(login());
    w.installUpdaterLibrary(0644);
    w.publishVendor("1");
    ASSERT_GE(w.files.size(), 3u);
    // The second file waits until the client has asked to cancel.
    w.server.setRoutes("\"" + w.fileTarget(w.files[1]) + "\": [{\"pauses\": [" +
                       w.pauseAt(0, "second") + "]}]");
    w.usePreferences(VendorWorld::vendorPrimary());
    auto daemon = w.startDaemon();

    auto client = w.runClient();
    ASSERT_TRUE(w.server.waitForRequest(w.fileTarget(w.files[1])));
    ASSERT_TRUE(client->waitForError(kVendorBanner)) << client->err();
    client->signal(SIGINT);
    ASSERT_TRUE(client->waitForError("Cancelling update...\n\n")) << client->err();
    w.release("second");
    EXPECT_EQ(client->finish(), 0);
    EXPECT_EQ(client->out(), kBanner + "\n");
    EXPECT_EQ(client->err(), kVendorBanner + "Cancelling update...\n\nUpdate was cancelled!\n\n");
    EXPECT_TRUE(w.waitPersisted(kLKStatusCancelled));
    // The library stopped after the file in flight; nothing swapped or installed.
    auto requests = w.server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), w.fileTarget(w.files[2])), 0);
    EXPECT_FALSE(fs::exists(w.mirror + "/manifest.dat"));
    EXPECT_EQ(w.installedVersion(), "");
    EXPECT_FALSE(w.lastUpdated());
}

TEST(EndToEndVendor, WhatStopsTheVendorServerBeforeTheLibraryRuns) {
    struct Case {
        const char* name;
        bool credentials;
        std::optional<mode_t> library;  // none: not installed
        std::function<foundation::Dictionary(const VendorWorld&)> prefs;
        std::string err;  // after the banner
        int64_t error;
        std::vector<std::string> requests;
        std::string logged;  // "" for none; else after "Error: " and the library's path
    } cases[] = {
        // A vendor server without a login is no usable server; as the secondary
        // behind a failing HTTP primary, the daemon still tries it.
        {"no credentials",
         false,
         0644,
         [](const VendorWorld& w) {
             auto p = EndToEndWorld::httpPrimary(w.server.base() + "/missing");
             p["SecondaryServer"] = true;
             p["SecondaryServerType"] = 0;
             return p;
         },
         "Checking primary server...\n\nChecking secondary server...\n\nServer error occured!\n\n",
         6,
         {"/missing/CID/catalog.dat"},
         ""},
        {"library missing",
         true,
         std::nullopt,
         [](const VendorWorld&) { return VendorWorld::vendorPrimary(); },
         "Checking primary server...\n\nUnexpected error occured!\n\n",
         7,
         {"/CID/server.txt"},
         ": No such file or directory at "},
        {"library writable by others",
         true,
         0666,
         [](const VendorWorld&) { return VendorWorld::vendorPrimary(); },
         "Checking primary server...\n\nUnexpected error occured!\n\n",
         7,
         {"/CID/server.txt"},
         ": not owned by root or writable by others at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VendorWorld w(c.credentials ? login() : foundation::Dictionary{});
        if (c.library) w.installUpdaterLibrary(*c.library);
        w.publishVendor("1");
        w.usePreferences(c.prefs(w));
        auto daemon = w.startDaemon();
        auto client = w.runClient();
        EXPECT_EQ(client->finish(), 0);
        EXPECT_EQ(client->out(), kBanner);
        EXPECT_EQ(client->err(), c.err);
        // A failing primary's record is persisted too, in the same state with an error
        // of its own, and the client may finish before the run's last record is
        // written: wait for that one.
        EXPECT_TRUE(zelmor_test::waitUntil(
            [&] {
                return w.persistedState() == kLKStatusDownloadError &&
                       w.persistedDownloadError() == c.error;
            },
            std::chrono::seconds(10), "the run's last record persisted"));
        EXPECT_EQ(w.persistedDownloadError(), c.error);
        EXPECT_EQ(w.server.requests(), c.requests);
        EXPECT_EQ(w.installedVersion(), "");
        auto log = w.logTexts(1);
        bool found = std::any_of(log.begin(), log.end(), [&](const std::string& t) {
            return t.starts_with("Error: " + updaterLibraryPath() + c.logged);
        });
        EXPECT_EQ(found, !c.logged.empty());
    }
}
