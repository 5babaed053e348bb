// Updating end to end: the update daemon with its production engine, ZelmorUpdate,
// the install helper and the stand-in deployer, the share helpers, and an HTTP
// server on loopback, all as processes; update folders signed at test time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "EndToEndFixture.h"
#include "FuseShare.h"

using namespace autoupdate;
using namespace update_test;

namespace {

using W = EndToEndWorld;

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The files of the first test's update: a notes file that changes, and a bulk file
// that sorts first and makes up most of the bytes, so that the progress steps the
// client prints depend only on where the server pauses.
const std::string kNotes = "Contents/Resources/notes.txt";
const std::string kBulk = "Contents/Archive.bin";
std::vector<std::pair<std::string, std::string>> withNotes(const std::string& notes) {
    return {{kNotes, notes}, {kBulk, std::string(60000, 'b')}};
}

}  // namespace

TEST(EndToEnd, FirstUpdateThenUpToDateThenOnlyTheChangedFile) {
    W w;
    w.publish("1", withNotes("one"));
    // Progress moves file by file. The bulk file sorts first: while it waits the
    // client shows 0 %; once it is in, every file up to the deployer (which sorts
    // last and waits too) lies in the 90 % step; the deployer makes it 100 %.
    w.server.setRoutes(quoted(W::target(kBulk)) + ": [{\"pauses\": [" + w.pauseAt(0, "first") +
                       "]}], " + quoted(W::target(W::kDeployer)) + ": [{\"pauses\": [" +
                       w.pauseAt(0, "last") + "]}]");
    w.usePreferences(W::httpPrimary(w.server.base()));
    auto daemon = w.startDaemon();
    ASSERT_TRUE(daemon->running());

    auto client = w.runClient();
    ASSERT_TRUE(client->waitForError("Downloaded 0%\n")) << client->err();
    ASSERT_TRUE(client->waitIdle());
    w.release("first");
    ASSERT_TRUE(client->waitForError("Downloaded 90%\n")) << client->err();
    ASSERT_TRUE(client->waitIdle());
    w.release("last");
    EXPECT_EQ(client->finish(), 0);
    EXPECT_EQ(client->out(), kBanner);
    EXPECT_EQ(client->err(),
              "Checking primary server...\n\nDownloaded 0%\nDownloaded 90%\nDownloaded 100%\n"
              "\nUpdating Zelmor Anti-Virus...\n\nZelmor Anti-Virus was updated");

    // Every file of the update folder fetched once, after the catalogue.
    auto requests = w.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "/CID/catalog.dat");
    std::vector<std::string> files(requests.begin() + 1, requests.end());
    std::sort(files.begin(), files.end());
    std::vector<std::string> all{W::target(kBulk),           W::target(W::kPackageInfo),
                                 W::target(kNotes),          "/CID/manifest.dat",
                                 W::target(W::kVersionFile), W::target(W::kDeployer)};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(files, all);
    EXPECT_EQ(w.installedVersion(), "1");
    EXPECT_TRUE(w.waitPersisted(kLKStatusUpdated));
    EXPECT_TRUE(w.lastUpdated());
    EXPECT_EQ(w.installedBundleVersion(), "1");
    EXPECT_FALSE(fs::exists(w.restart));
    auto log = w.logTexts(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("Checked primary server " + w.server.base() + " at "), std::string::npos)
        << log[1];
    EXPECT_NE(log[1].find("Zelmor Anti-Virus was updated"), std::string::npos) << log[1];

    // Nothing changed: one request, the catalogue.
    size_t before = w.server.requests().size();
    auto again = w.runClient();
    EXPECT_EQ(again->finish(), 0);
    EXPECT_EQ(again->out(), kBanner + "Zelmor Anti-Virus is up-to-date\n\n");
    EXPECT_EQ(again->err(), "Checking primary server...\n\n");
    EXPECT_EQ(w.server.requests().size(), before + 1);

    // One file changed: that file and the manifest that signs it are fetched.
    w.publish("1", withNotes("two"));
    before = w.server.requests().size();
    auto changed = w.runClient();
    EXPECT_EQ(changed->finish(), 0);
    EXPECT_TRUE(changed->err().ends_with("Zelmor Anti-Virus was updated")) << changed->err();
    requests = w.server.requests();
    files.assign(requests.begin() + static_cast<ptrdiff_t>(before), requests.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{W::target(kNotes), "/CID/catalog.dat",
                                               "/CID/manifest.dat"}));
    EXPECT_EQ(w.mirrorFile(kNotes), "two");

    // The mirror's catalogue damaged: every file is still taken from the mirror,
    // where size and checksum match, and installed again.
    {
        std::fstream f(w.mirror + "/" + W::kCatalogue,
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(60);
        f.put('\x7f');
    }
    before = w.server.requests().size();
    auto damaged = w.runClient();
    EXPECT_EQ(damaged->finish(), 0);
    EXPECT_TRUE(damaged->err().ends_with("Zelmor Anti-Virus was updated")) << damaged->err();
    EXPECT_EQ(w.server.requests().size(), before + 1);
    EXPECT_EQ(w.mirrorFile(kNotes), "two");

    // A restart index naming a changed file that is not in the restart folder.
    w.publish("1", withNotes("three"));
    const auto& key = updateKeys().catalogue;
    for (const auto& r : publish::Catalogue::fromFolder(w.cid(), W::kProduct, key).records)
        if (r.path.ends_with("notes.txt"))
            RootDir::write(w.restartIndex, kNotes + "," + std::to_string(r.checksum) + "," +
                                               std::to_string(r.size) + "\n");
    before = w.server.requests().size();
    auto gone = w.runClient();
    EXPECT_EQ(gone->finish(), 0);
    EXPECT_EQ(gone->err(), "Checking primary server...\n\nUnexpected error occured!\n\n");
    EXPECT_TRUE(w.waitPersisted(kLKStatusCheckError));
    EXPECT_EQ(w.server.requests().size(), before + 1);
    EXPECT_EQ(w.mirrorFile(kNotes), "two");
}

TEST(EndToEnd, AWatchingClientSeesEveryStepOfARun) {
    W w;
    w.publish("1", {}, w.heldDeployer());
    // The catalogue and the version file wait until the watcher has seen them asked.
    w.server.setRoutes(quoted("/CID/catalog.dat") + ": [{\"pauses\": [" +
                       w.pauseAt(0, "catalogue") + "]}], " + quoted(W::target(W::kVersionFile)) +
                       ": [{\"pauses\": [" + w.pauseAt(0, "version") + "]}]");
    w.usePreferences(W::httpPrimary(w.server.base()));
    auto daemon = w.startDaemon();
    StatusWatcher watch(w.world);
    ASSERT_TRUE(watch.next());
    ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);

    std::vector<lk_status_record> seen;
    auto until = [&](const std::function<bool(const lk_status_record&)>& done) {
        while (auto r = watch.next()) {
            seen.push_back(*r);
            if (done(*r)) return true;
        }
        return false;
    };
    ASSERT_TRUE(until([](const auto& r) { return r.state == kLKStatusChecking; }));
    ASSERT_TRUE(w.server.waitForRequest("/CID/catalog.dat"));
    EXPECT_TRUE(w.lockHeld());
    w.release("catalogue");
    ASSERT_TRUE(until([](const auto& r) {
        return r.state == kLKStatusDownloading &&
               std::string(r.item_path) == EndToEndWorld::kVersionFile;
    }));
    EXPECT_EQ(seen.back().total_files, 4u);
    EXPECT_EQ(seen.back().done_files, 3u);
    ASSERT_TRUE(w.server.waitForRequest(W::target(W::kVersionFile)));
    w.release("version");
    ASSERT_TRUE(until([](const auto& r) { return r.state == kLKStatusInstalling; }));
    ASSERT_TRUE(w.waitDeployerUp());
    EXPECT_TRUE(w.lockHeld());
    w.letDeployerGo();
    ASSERT_TRUE(until([](const auto& r) { return r.state == kLKStatusUpdated; }));

    std::vector<int32_t> states;
    uint32_t bytes = 0, files = 0;
    for (const auto& r : seen) {
        if (states.empty() || states.back() != r.state) states.push_back(r.state);
        EXPECT_EQ(r.server_kind, kLKPrimaryHttp);
        EXPECT_EQ(std::string(r.server_url), w.server.base());
        EXPECT_EQ(r.trigger, kLKTriggerOwner);
        if (r.state != kLKStatusDownloading) continue;
        // Progress only grows, and never past the totals.
        EXPECT_GE(r.done_bytes, bytes);
        EXPECT_GE(r.done_files, files);
        EXPECT_LE(r.done_bytes, r.total_bytes);
        EXPECT_LE(r.done_files, r.total_files);
        bytes = r.done_bytes;
        files = r.done_files;
    }
    EXPECT_EQ(states, (std::vector<int32_t>{kLKStatusChecking, kLKStatusDownloading,
                                            kLKStatusInstalling, kLKStatusUpdated}));
    EXPECT_FALSE(w.lockHeld());
    EXPECT_EQ(w.installedVersion(), "1");
}

TEST(EndToEnd, StopDuringASlowFetchKeepsWhatWasFetched) {
    W w;
    w.publish("1");
    // The version file (third of four) stops after its first byte; asked again, whole.
    w.server.setRoutes(quoted(W::target(W::kVersionFile)) + ": [{\"pauses\": [" +
                       w.pauseAt(1, "never") + "]}, {}]");
    w.usePreferences(W::httpPrimary(w.server.base()));
    auto daemon = w.startDaemon();
    ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
    ASSERT_TRUE(w.server.waitForRequest(W::target(W::kVersionFile)));
    int status = daemon->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(w.persistedState(), -1);  // nothing final to keep
    auto index = RootDir::readLines(w.restartIndex);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_TRUE(index[0].starts_with(W::kPackageInfo)) << index[0];
    EXPECT_TRUE(index[1].starts_with("manifest.dat,")) << index[1];
    EXPECT_TRUE(fs::exists(w.restart + "/manifest.dat"));
    EXPECT_EQ(w.installedVersion(), "");

    size_t before = w.server.requests().size();
    daemon = w.startDaemon();
    auto client = w.runClient();
    EXPECT_EQ(client->finish(), 0);
    EXPECT_TRUE(client->err().ends_with("Zelmor Anti-Virus was updated")) << client->err();
    auto requests = w.server.requests();
    EXPECT_EQ(
        std::vector<std::string>(requests.begin() + static_cast<ptrdiff_t>(before), requests.end()),
        (std::vector<std::string>{"/CID/catalog.dat", W::target(W::kVersionFile),
                                  W::target(W::kDeployer)}));
    EXPECT_EQ(w.installedVersion(), "1");
    EXPECT_FALSE(fs::exists(w.restart));
}

TEST(EndToEnd, StopDuringInstallationIsFollowedAfterTheNextStart) {
    W w;
    w.publish("1", {}, w.heldDeployer());
    w.usePreferences(W::httpPrimary(w.server.base()));
    auto daemon = w.startDaemon();
    ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
    ASSERT_TRUE(w.waitDeployerUp());
    int status = daemon->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(w.waitPersisted(kLKStatusInterrupted));
    EXPECT_EQ(w.installedVersion(), "");

    daemon = w.startDaemon();
    StatusWatcher watch(w.world);
    auto r = watch.next();
    ASSERT_TRUE(r);
    if (r->state == kLKStatusInterrupted) r = watch.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, kLKStatusInstalling);
    w.letDeployerGo();
    while (r && r->state == kLKStatusInstalling) r = watch.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, kLKStatusUpdated);
    EXPECT_TRUE(w.waitPersisted(kLKStatusUpdated));
    EXPECT_EQ(w.installedVersion(), "1");
    // The version the helper installed counts for later updates.
    EXPECT_EQ(w.installedBundleVersion(), "1");
    EXPECT_FALSE(fs::exists(w.restart));
}

TEST(EndToEnd, WhichServerIsTriedAndWhatTheClientSays) {
    struct Case {
        const char* name;
        std::function<foundation::Dictionary(const W&)> prefs;
        // The daemon in a network namespace of its own, with no route anywhere; the
        // client then runs as nobody, whose requests need no network check.
        bool ownNetwork;
        std::string routes;    // with a pause "primary" that the client lets go
        std::string err, out;  // after the banner
        std::vector<std::string> requests;
        int64_t persisted;
        std::vector<std::string> logged;  // in the last log entries, in order
    } cases[] = {
        {"primary 404, then the secondary",
         [](const W& w) {
             auto p = W::httpPrimary(w.server.base() + "/missing");
             p["SecondaryServer"] = true;
             p["SecondaryServerType"] = 1;
             p["SecondaryServerURL"] = w.server.base();
             return p;
         },
         false,
         "primary",
         "Checking primary server...\n\nChecking secondary server...\n\n",
         "Zelmor Anti-Virus is up-to-date\n\n",
         {"/missing/CID/catalog.dat", "/CID/catalog.dat"},
         kLKStatusUpToDate,
         {"Could not contact primary server ", "Checked secondary server "}},
        {"manual proxy out of reach, the secondary untried",
         [](const W& w) {
             auto p = W::httpPrimary(w.server.base());
             p["PrimaryServerProxy"] = 1;
             p["PrimaryServerProxyURL"] = "192.0.2.1";
             p["PrimaryServerProxyPort"] = 3128;
             p["SecondaryServer"] = true;
             p["SecondaryServerType"] = 1;
             p["SecondaryServerURL"] = w.server.base();
             return p;
         },
         true,
         "",
         "Proxy server was not available!\n\n",
         "",
         {},
         kLKStatusDownloadError,
         {"Could not contact primary server "}},
        {"URL that cannot be decoded",
         [](const W& w) { return W::httpPrimary(w.server.base() + "/%00"); },
         false,
         "",
         "URL is invalid!\n\n",
         "",
         {},
         kLKStatusDownloadError,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        W w;
        w.publish("1");
        // As installed before: the server's update folder is the mirror.
        fs::copy(w.cid(), w.mirror, fs::copy_options::recursive);
        if (!c.routes.empty())
            w.server.setRoutes(quoted("/missing/CID/catalog.dat") +
                               ": [{\"status\": 404, \"body\": \"gone\", \"pauses\": [" +
                               w.pauseAt(0, c.routes) + "]}]");
        w.usePreferences(c.prefs(w));
        std::vector<std::string> prefix;
        if (c.ownNetwork) prefix = {"unshare", "--net", "--"};
        DaemonProcess daemon({}, w.world, true, prefix, kUpdateDaemon);
        ASSERT_TRUE(daemon.running());
        auto client = w.runClient(c.ownNetwork ? nobody() : std::nullopt);
        if (!c.routes.empty()) {
            // The primary's failure comes while the client waits for news.
            ASSERT_TRUE(client->waitForError("Checking primary server...\n\n"));
            ASSERT_TRUE(client->waitIdle());
            EXPECT_TRUE(w.lockHeld());
            w.release(c.routes);
        }
        EXPECT_EQ(client->finish(), 0);
        EXPECT_EQ(client->out(), kBanner + c.out);
        EXPECT_EQ(client->err(), c.err);
        EXPECT_EQ(w.server.requests(), c.requests);
        EXPECT_TRUE(w.waitPersisted(c.persisted));
        EXPECT_FALSE(w.lockHeld());
        auto log = w.logTexts(1 + c.logged.size());
        ASSERT_GE(log.size(), c.logged.size());
        for (size_t i = 0; i < c.logged.size(); ++i)
            EXPECT_NE(log[log.size() - c.logged.size() + i].find(c.logged[i]), std::string::npos)
                << log[log.size() - c.logged.size() + i];
    }
}

TEST(EndToEnd, UpdateFromAShareThroughTheHelpers) {
    // The share wants a login: the daemon has it from the settings server.
    W w(W::credentials("Primary", "jo", "s3cret"));
    // A large file, so that copying takes long enough for the client to see it.
    w.publish("1", {{"Contents/Resources/data.bin", std::string(8 << 20, 'd')}});
    RootDir::write(w.shareConfig, "smb://files.example/updates " + w.serverFolder + " jo s3cret\n");
    w.usePreferences(
        {{"PrimaryServerType", 2}, {"PrimaryServerURL", "smb://files.example/updates"}});
    auto daemon = w.startDaemon();
    auto client = w.runClient();
    EXPECT_EQ(client->finish(), 0);
    EXPECT_EQ(client->out(), kBanner);
    // Copy progress (as many steps as the client saw), then the installation.
    static const std::regex expected(
        "Checking primary server\\.\\.\\.\n\n(Copied [0-9]+%\n)+\n"
        "Updating Zelmor Anti-Virus\\.\\.\\.\n\nZelmor Anti-Virus was updated");
    EXPECT_TRUE(std::regex_match(client->err(), expected)) << client->err();
    EXPECT_EQ(w.installedVersion(), "1");
    EXPECT_TRUE(w.waitPersisted(kLKStatusUpdated));
    auto log = w.logTexts(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("Checked primary file server smb://files.example/updates"),
              std::string::npos)
        << log[1];
    // Nothing fetched over HTTP; the share unmounted without complaint.
    EXPECT_TRUE(w.server.requests().empty());
    for (const auto& line : w.root.captured())
        EXPECT_EQ(line.find("lk_url_"), std::string::npos) << line;
}

namespace {

// Whether the child `pid` ended within `limit` (it is left to be reaped).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    return zelmor_test::waitUntil(
        [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        },
        limit, "the daemon's end");
}

}  // namespace

TEST(EndToEnd, ShareThatStopsAnsweringHoldsNeitherACancelNorAStop) {
    W w;
    // Many files: the copy lasts long enough to be caught in its middle.
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 300; ++i)
        files.push_back({"Contents/Resources/part" + std::to_string(i),
                         std::string(64 << 10, static_cast<char>('a' + i % 26))});
    w.publish("1", files);
    const std::string point = w.root / "mnt/share";
    FuseShare share(w.serverFolder, point);
    if (!share.unusable().empty()) GTEST_SKIP() << share.unusable();
    RootDir::write(w.shareConfig, "smb://files.example/updates " + point + "\n");
    // The unmount helper hangs on the dead share too.
    RootDir::write(
        w.root / "opt/zelmor/libexec/Unmountprop",
        "#!/bin/sh\nexec " + zelmor_test::standinPath("unmountprop/Unmountprop") + " --hang\n");
    w.usePreferences(
        {{"PrimaryServerType", 2}, {"PrimaryServerURL", "smb://files.example/updates"}});
    auto daemon = w.startDaemon();
    ASSERT_TRUE(daemon->running());

    StatusWatcher watcher(w.world);
    ASSERT_TRUE(watcher.next());
    auto accepted = ask(w.secure, kLKUpdateNow);
    ASSERT_TRUE(accepted && accepted->code == kLKAccepted);
    // The share's server stops once files are being copied from it.
    for (;;) {
        auto r = watcher.next();
        ASSERT_TRUE(r) << "no status while copying";
        ASSERT_FALSE(isFinalState(r->state) || r->state == kLKStatusInstalling)
            << "the copy was over before the share could be stopped: state " << r->state;
        if (r->state == kLKStatusCopying && r->done_files > 0) break;
    }
    share.stopServer();

    // Root's cancel gets through the hung copy within seconds.
    const auto cancelled = std::chrono::steady_clock::now();
    auto answer = ask(w.secure, kLKCancelUpdate);
    ASSERT_TRUE(answer && answer->code == kLKAccepted);
    std::optional<lk_status_record> r;
    while ((r = watcher.next()) && !isFinalState(r->state)) {
    }
    ASSERT_TRUE(r) << "no final state after the cancel";
    EXPECT_EQ(r->state, kLKStatusCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(10));
    EXPECT_TRUE(zelmor_test::waitUntil([&] { return !w.lockHeld(); }, std::chrono::seconds(10),
                                       "the lock given back"));
    EXPECT_EQ(w.installedVersion(), "");

    // The next update meets the stopped share at its first file; SIGTERM still ends
    // the daemon within seconds, in order.
    accepted = ask(w.secure, kLKUpdateNow);
    ASSERT_TRUE(accepted && accepted->code == kLKAccepted);
    r = watcher.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, kLKStatusChecking);
    const auto stopped = std::chrono::steady_clock::now();
    kill(daemon->pid(), SIGTERM);
    ASSERT_TRUE(endsWithin(daemon->pid(), std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    int status = daemon->stop(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(w.pidFile));
}
