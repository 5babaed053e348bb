// Hostile update servers against the real update daemon: each tampered update or
// misbehaving answer is refused with the expected state and error word, and
// nothing is installed: no deployer runs, the installed payload, "LastUpdated" and
// the recorded version stay as the last good update left them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "FileServer.h"
#include "SigningFixture.h"
#include "Tamper.h"
#include "autoupdate/Credentials.h"
#include "autoupdate/UpdateKeys.h"
#include "foundation/resources/PropertyList.h"

using namespace autoupdate;
using namespace update_test;

namespace {

const std::string kDaemon = std::string(ZELMOR_BINARY_DIR) + "/src/autoupdate/ZelmorAutoUpdate";
const std::string kTrellick = std::string(ZELMOR_BINARY_DIR) + "/src/tools/Trellick";
const std::string kRollsetter = std::string(ZELMOR_BINARY_DIR) + "/standins/rollsetter/Rollsetter";
// The product, package and catalogue names of the shipped update configuration.
const char* kProduct = "{7C1E4A52-3B9D-4F60-8E2A-5D1C9B7F0A34}";
const char* kPackage = "Zelmor Anti-Virus.pkg";
const char* kCatalogue = "catalog.dat";
const char* kPlanted = "Contents/MacOS/tools/Rollsetter";
const char* kUnlisted = "Contents/Resources/extra";

Pki* pki = nullptr;

struct Outcome {
    std::vector<int32_t> states;  // as pushed to a subscriber, repeats folded
    lk_status_record last{};
    std::chrono::steady_clock::duration took{};

    // For failure messages: the states seen and the final error word.
    std::string text() const {
        std::string t;
        for (int32_t s : states) t += std::to_string(s) + " ";
        return t + "error " + std::to_string(last.error);
    }
};

// One daemon over one private root, serving updates from a scripted HTTP server.
class AttackWorld {
  public:
    DaemonWorld w;
    std::string cache = w.root / "var/cache/zelmor/com.zelmor.wob";
    std::string deployerRecord = w.root / "deployer.record";
    std::string plantedRecord = w.root / "planted.record";
    std::string installed = w.root / "installed/opt/zelmor/version";
    std::string stateList = w.root / "var/lib/zelmor/com.zelmor.wob.plist";
    std::string helperRecord = w.root / "run/com.zelmor.wob.trellick.pid";
    PublishedUpdate update{*pki, w.root / "server/CID", kProduct, kPackage, kCatalogue, deployer()};
    FileServer server{w.root, w.root / "server", servable()};
    std::unique_ptr<DaemonProcess> daemon;

    AttackWorld() {
        fs::create_directories(w.root / "opt/zelmor/libexec");
        fs::create_symlink(kTrellick, w.root / "opt/zelmor/libexec/Trellick");
        writeFile(w.root / "etc/zelmor/update/ps_rootca.crt", pki->pem("root"));
        writeFile(w.root / "etc/zelmor/update/ps.crl", "");
        // Where an escaping name would point if the daemon followed it.
        writeFile(w.root / "server/x", "outside\n");
    }

    // Starts the daemon with `prefs`; by default the scripted server as primary.
    void start(const foundation::Dictionary& prefs = {}) {
        RootDir::writePlist(w.root / "etc/zelmor/com.zelmor.wob.plist",
                            prefs.empty()
                                ? foundation::Dictionary{{"PrimaryServerType", 1},
                                                         {"PrimaryServerURL", server.base() + "/"}}
                                : prefs);
        daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{}, w.world, true,
                                                 std::vector<std::string>{}, kDaemon);
        ASSERT_TRUE(daemon->running());
    }

    // The package's deployer: notes that it ran, then installs the payload.
    std::string deployer() const {
        return "echo ran >> " + deployerRecord + "\nexec " + kRollsetter + " --install --payload " +
               cache + "/CID/payload --root " + (w.root / "installed") + "\n";
    }
    std::vector<std::string> servable() const {
        std::vector<std::string> paths;
        for (const auto& p : update.servable({update.packageFile(kPlanted), kUnlisted}))
            paths.push_back("CID/" + p);
        paths.push_back("x");
        paths.push_back("vendor/CID/server.txt");
        return paths;
    }

    // Asks for an update as root and follows it to its final state: each status
    // request carries the last record seen and is answered once the status differs.
    Outcome run(const std::function<void(const lk_status_record&)>& whileRunning = nullptr) {
        Outcome o;
        lk_status_record known = w.currentStatus();
        // The first request waits before the update is asked for, so the run's first
        // change cannot slip past it.
        auto watcher = connectTo(w.world);
        EXPECT_TRUE(sendMessage(watcher.get(), kLKGetStatus, known));
        auto start = std::chrono::steady_clock::now();
        auto accepted = ask(w.secure, kLKUpdateNow);
        EXPECT_TRUE(accepted && accepted->code == kLKAccepted);
        for (;;) {
            auto m = receiveMessage(watcher.get(), std::chrono::seconds(120));
            if (!m) {
                ADD_FAILURE() << "no final state";
                break;
            }
            known = m->record;
            if (o.states.empty() || o.states.back() != known.state) o.states.push_back(known.state);
            o.last = known;
            if (whileRunning) whileRunning(known);
            if (isFinalState(known.state) && o.states.size() > 1) break;
            watcher = connectTo(w.world);
            EXPECT_TRUE(sendMessage(watcher.get(), kLKGetStatus, known));
        }
        o.took = std::chrono::steady_clock::now() - start;
        // The job is over once its lock is gone; the next one may then start.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fs::exists(w.lockFile) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return o;
    }

    std::string lastUpdated() const {
        auto v = foundation::readPropertyListFile(stateList);
        return v && v.value().isDictionary() ? v.value()["LastUpdated"].stringOr("") : "";
    }
    size_t deployerRuns() const { return RootDir::readLines(deployerRecord).size(); }
    // The bytes the server sent for `target` in its last finished answer.
    long long sentFor(const std::string& target) const {
        long long sent = -1;
        for (const auto& line : server.finished())
            if (line.find("\"" + target + "\"") != std::string::npos) {
                auto at = line.find("\"sent\": ");
                sent = std::stoll(line.substr(at + 8));
            }
        return sent;
    }
};

class AttackTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
};

TEST_F(AttackTest, TamperedUpdatesAndHostileAnswersInstallNothing) {
    AttackWorld a;
    a.start();
    const std::string catalogueTarget = std::string("CID/") + kCatalogue;
    const std::string payloadTarget = std::string("CID/") + PublishedUpdate::kPayload;

    // The last good update, which every attack below must leave in place.
    a.update.publish("2.0");
    Outcome good = a.run();
    ASSERT_EQ(good.last.state, kLKStatusUpdated) << good.text();
    ASSERT_EQ(readFile(a.installed), "2.0\n");
    ASSERT_EQ(a.deployerRuns(), 1u);
    const std::string lastUpdated = a.lastUpdated();
    ASSERT_FALSE(lastUpdated.empty());

    struct Case {
        const char* attack;
        std::function<void(AttackWorld&)> tamper;
        int32_t state;
        uint32_t error;
        // A transfer that must stop at a bound: the target and the bound in bytes.
        std::string bounded = "";
        long long bound = 0;
    };
    auto answer = [](const std::string& target, const std::string& json) {
        return [=](AttackWorld& a) {
            a.update.publish("3.0");
            a.server.answer(target, json);
        };
    };
    const Case cases[] = {
        {"one catalogue byte changed",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.flipByte(kCatalogue, 100);
         },
         kLKStatusCheckError, 1},
        {"catalogue re-keyed, adding a file",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.write(kUnlisted, "unsigned\n");
             a.update.rekey();
         },
         kLKStatusUpdateError, 1},
        {"manifest body changed",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.editManifestBody();
             a.update.rekey();
         },
         kLKStatusUpdateError, 1},
        {"signer outside the root", [](AttackWorld& a) { a.update.publish("3.0", "other"); },
         kLKStatusUpdateError, 1},
        {"chain not valid in 2009", [](AttackWorld& a) { a.update.publish("3.0", "late"); },
         kLKStatusUpdateError, 1},
        {"file replaced, catalogue updated to match",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.write(PublishedUpdate::kPayload, "evil\n");
             a.update.rekey();
         },
         kLKStatusUpdateError, 1},
        {"deployer planted beside the signed one",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.write(a.update.packageFile(kPlanted),
                            "#!/bin/sh\necho ran >> " + a.plantedRecord + "\n");
             a.update.rekey();
         },
         kLKStatusUpdateError, 1},
        {"listed file removed",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.remove(PublishedUpdate::kPayload);
             a.update.rekey();
         },
         kLKStatusUpdateError, 1},
        {"older signed update replayed", [](AttackWorld& a) { a.update.publish("1.0"); },
         kLKStatusUpdateError, 1},
        {"catalogue redirected to file://",
         [&](AttackWorld& a) {
             answer(catalogueTarget, "{\"status\": 302, \"headers\": [[\"Location\", \"file://" +
                                         a.update.catalogueFile() + "\"]]}")(a);
         },
         kLKStatusDownloadError, 4},
        // Were it followed, nothing answers there: the word would be 3, not 4.
        {"catalogue redirected to ftp://",
         answer(catalogueTarget,
                "{\"status\": 302, \"headers\": [[\"Location\", \"ftp://127.0.0.1:1/" +
                    catalogueTarget + "\"]]}"),
         kLKStatusDownloadError, 4},
        {"..\\..\\x as a folder name",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.rekey("", {}, {"..\\..\\x"});
         },
         kLKStatusCheckError, 1},
        {"..\\..\\x as a file name",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.rekey("", {"..\\..\\x"});
         },
         kLKStatusCheckError, 1},
        // One byte past the listed size.
        {"endless body", answer(payloadTarget, "{\"endless\": true}"), kLKStatusDownloadError, 5,
         payloadTarget, 5},
        {"oversized catalogue", answer(catalogueTarget, "{\"endless\": true}"),
         kLKStatusDownloadError, 5, catalogueTarget, 64ll << 20},
        {"catalogue of another product",
         [](AttackWorld& a) {
             a.update.publish("3.0");
             a.update.rekey("{00000000-1111-2222-3333-444444444444}");
         },
         kLKStatusCheckError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attack);
        c.tamper(a);
        size_t asked = a.server.requests().size();
        Outcome o = a.run();
        EXPECT_EQ(o.last.state, c.state) << o.text();
        EXPECT_EQ(o.last.error, c.error) << o.text();
        EXPECT_EQ(a.deployerRuns(), 1u);
        EXPECT_FALSE(fs::exists(a.plantedRecord));
        EXPECT_FALSE(fs::exists(a.helperRecord));
        EXPECT_EQ(readFile(a.installed), "2.0\n");
        EXPECT_EQ(a.lastUpdated(), lastUpdated);
        // Nothing named by an escaping path was fetched or written.
        EXPECT_FALSE(fs::exists(a.w.root / "var/cache/zelmor/x"));
        EXPECT_FALSE(fs::exists(a.w.root / "var/cache/x"));
        for (size_t i = asked; i < a.server.requests().size(); ++i)
            EXPECT_NE(a.server.requests()[i], "/x");
        if (c.state == kLKStatusDownloadError && c.error == 4) {
            // The refused redirect was the last thing asked for.
            EXPECT_EQ(a.server.requests().back(), "/" + catalogueTarget);
        }
        if (!c.bounded.empty()) {
            // What the sockets held on the way is all that went past the bound.
            long long sent = a.sentFor("/" + c.bounded);
            EXPECT_GE(sent, c.bound);
            EXPECT_LT(sent, c.bound + (16ll << 20));
        }
        a.server.answer(catalogueTarget, "");
        a.server.answer(payloadTarget, "");
    }

    // The same server with nothing changed still updates: the refusals above were
    // the attacks' doing.
    a.update.publish("3.0");
    Outcome after = a.run();
    EXPECT_EQ(after.last.state, kLKStatusUpdated);
    EXPECT_EQ(readFile(a.installed), "3.0\n");
    EXPECT_EQ(a.deployerRuns(), 2u);
    EXPECT_NE(a.lastUpdated(), lastUpdated);
}

TEST_F(AttackTest, StalledServerCanBeCancelledAndEndsAtTheLowSpeedLimit) {
    AttackWorld a;
    a.start();
    const std::string payloadTarget = std::string("CID/") + PublishedUpdate::kPayload;
    a.update.publish("2.0");
    // The headers, then nothing.
    a.server.answer(payloadTarget, "{\"fill\": 4, \"send\": 0, \"stall\": true}");

    // A cancel while the server stalls ends the run at once.
    bool cancelled = false;
    Outcome stopped = a.run([&](const lk_status_record& r) {
        if (cancelled || r.state != kLKStatusDownloading) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto asked = [&] {
            auto seen = a.server.requests();
            return std::find(seen.begin(), seen.end(), "/" + payloadTarget) != seen.end();
        };
        while (!asked() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancelled = true;
        auto m = ask(a.w.secure, kLKCancelUpdate);
        EXPECT_TRUE(m && m->code == kLKAccepted);
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(stopped.last.state, kLKStatusCancelled);
    EXPECT_LT(stopped.took, std::chrono::seconds(15));

    // Left alone, the transfer ends at the low-speed limit (no byte for 60 s).
    Outcome timedOut = a.run();
    EXPECT_EQ(timedOut.last.state, kLKStatusDownloadError);
    EXPECT_EQ(timedOut.last.error, 2u);
    EXPECT_GE(timedOut.took, std::chrono::seconds(55));
    EXPECT_LT(timedOut.took, std::chrono::seconds(100));
    EXPECT_EQ(a.deployerRuns(), 0u);
    EXPECT_FALSE(fs::exists(a.installed));
    EXPECT_TRUE(a.lastUpdated().empty());
}

TEST_F(AttackTest, LinkInShareContentIsNotFollowed) {
    AttackWorld a;
    // The share helpers' stand-ins export the folder the HTTP server would serve.
    std::string config = a.w.root / "shares.conf";
    writeFile(config, "smb://files.example/open " + (a.w.root / "server") + "\n");
    // The daemon starts its helpers with no argument: scripts in their place add them.
    for (const auto& [name, program] :
         {std::pair{"Mountprop", "mountprop/Mountprop --config " + config},
          {"Unmountprop", "unmountprop/Unmountprop"}}) {
        std::string helper = a.w.root / ("opt/zelmor/libexec/" + std::string(name));
        writeFile(helper, "#!/bin/sh\nexec " + zelmor_test::standinPath(program) + "\n");
        chmod(helper.c_str(), 0755);
    }
    a.start(foundation::Dictionary{{"PrimaryServerType", 2},
                                   {"PrimaryServerURL", "smb://files.example/open"}});

    // A root file with the signed payload's very bytes; the published payload
    // becomes a link to it and the catalogue is re-keyed to match.
    std::string secret = a.w.root / "secret";
    writeFile(secret, "2.0\n");
    chmod(secret.c_str(), 0600);
    a.update.publish("2.0");
    a.update.remove(PublishedUpdate::kPayload);
    fs::create_symlink(secret, a.update.path(PublishedUpdate::kPayload));
    a.update.rekey();

    Outcome o = a.run();
    EXPECT_EQ(o.states.front(), kLKStatusChecking);
    EXPECT_EQ(o.last.state, kLKStatusCopyError);
    EXPECT_EQ(o.last.error, 0u);
    struct stat st {};
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(a.deployerRuns(), 0u);
    EXPECT_FALSE(fs::exists(a.installed));
    EXPECT_TRUE(a.lastUpdated().empty());
    // Nothing of it was taken: no link and no copy of the secret in the cache.
    for (const auto& e : fs::recursive_directory_iterator(a.cache)) {
        EXPECT_FALSE(e.is_symlink()) << e.path();
        EXPECT_NE(e.path().filename(), "version") << e.path();
    }

    // The same bytes as a plain file install: the link alone was refused.
    a.update.remove(PublishedUpdate::kPayload);
    a.update.write(PublishedUpdate::kPayload, "2.0\n");
    Outcome plain = a.run();
    EXPECT_EQ(plain.last.state, kLKStatusUpdated) << plain.text();
    EXPECT_EQ(readFile(a.installed), "2.0\n");
    EXPECT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AttackTest, VendorRedirectFileNamingAnotherSchemeIsRefused) {
    AttackWorld a;
    // The vendor service on the scripted server, with credentials in the settings.
    std::string wob = readFile(a.w.root / "opt/zelmor/share/wob.plist");
    wob.replace(wob.find("https://wexa.zelmor.com/"), 24, a.server.base() + "/vendor/");
    writeFile(a.w.root / "opt/zelmor/share/wob.plist", wob);
    auto credential = [](const char* text) {
        return encodeCredential(utf8ToUtf16(text), updateKeys().credential);
    };
    a.w.settings.reset();
    RootDir::writePlist(
        a.w.root / "settings.plist",
        foundation::Dictionary{
            {"com.zelmor.UpdatePreferences",
             foundation::Dictionary{{"PrimaryServerUserName", credential("customer")},
                                    {"PrimaryServerPassword", credential("s3cret")}}}});
    a.w.settings = std::make_unique<zelmor_test::SettingsServerProcess>(
        a.w.root / "settings.plist", std::vector<std::string>{"com.zelmor.UpdatePreferences"});
    a.start(foundation::Dictionary{{"PrimaryServerType", 0}});

    // Were a repository handed on, the missing updater library would answer 6/7.
    for (const std::string& target :
         {"file://" + (a.w.root / "server/CID"), std::string("ftp://127.0.0.1:1/CID")}) {
        SCOPED_TRACE(target);
        writeFile(a.w.root / "server/vendor/CID/server.txt", target);
        size_t asked = a.server.requests().size();
        Outcome o = a.run();
        EXPECT_EQ(o.last.state, kLKStatusDownloadError);
        EXPECT_EQ(o.last.error, 8u);
        auto requests = a.server.requests();
        ASSERT_EQ(requests.size(), asked + 1);
        EXPECT_EQ(requests.back(), "/vendor/CID/server.txt");
    }
}

}  // namespace
