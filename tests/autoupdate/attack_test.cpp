// Hostile update servers against the real update daemon: each tampered update or
// misbehaving answer is refused with the expected state and error word, and
// nothing is installed: no deployer runs, the installed payload, "LastUpdated" and
// the recorded version stay as the last good update left them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndFixture.h"
#include "Tamper.h"
#include "autoupdate/fetch/Download.h"
#include "autoupdate/run/UpdateRun.h"
#include "autoupdate/vendor/UpdaterWrapper.h"

using namespace autoupdate;
using namespace update_test;

namespace {

const char* kPlanted = "Zelmor Anti-Virus.pkg/Contents/MacOS/tools/Rollsetter";
const char* kUnlisted = "Zelmor Anti-Virus.pkg/Contents/Resources/extra";
const char* kDripped = "payload/opt/zelmor/engine.dat";
const char* kListedEmpty = "payload/opt/zelmor/empty.dat";

struct Outcome {
    std::vector<int32_t> states;  // as seen by a watching client, repeats folded
    lk_status_record last{};
    std::chrono::steady_clock::duration took{};

    // For failure messages: the states seen and the final error word.
    std::string text() const {
        std::string t;
        for (int32_t s : states) t += std::to_string(s) + " ";
        return t + "error " + std::to_string(last.error);
    }
};

// The real daemon with the end-to-end world around it; every published package's
// deployer notes in a record that it ran before it installs.
class AttackWorld : public EndToEndWorld {
  public:
    std::string deployerRecord = root / "deployer.record";
    std::string plantedRecord = root / "planted.record";
    std::string helperRecord = root / "run/com.zelmor.wob.trellick.pid";
    std::unique_ptr<DaemonProcess> daemon;

    using EndToEndWorld::EndToEndWorld;

    void publish(const std::string& version, const std::string& signer = "signer") {
        EndToEndWorld::publish(version, {}, "echo ran >> " + deployerRecord + "\n" + deployer(),
                               signer);
    }
    void rekey(const std::string& product = kProduct, const std::vector<std::string>& paths = {},
               const std::vector<std::string>& folders = {},
               const std::vector<std::pair<std::string, uint32_t>>& sized = {}) {
        tamper::rekey(cid(), kCatalogue, product, paths, folders, sized);
    }
    void write(const std::string& path, const std::string& text) {
        writeFile(cid() + "/" + path, text);
        chmod((cid() + "/" + path).c_str(), 0755);
    }

    // Starts the daemon with `prefs`; by default the HTTP server as primary.
    void start(const foundation::Dictionary& prefs = {}) {
        usePreferences(prefs.empty() ? httpPrimary(server.base() + "/") : prefs);
        daemon = startDaemon();
        ASSERT_TRUE(daemon->running());
    }

    // Asks for an update as root and follows it to its final state: each status
    // request carries the last record seen and is answered once the status differs.
    // With `cancelAfter`, a run still going by then is cancelled (it did not end by
    // itself in time).
    Outcome run(const std::function<void(const lk_status_record&)>& whileRunning = nullptr,
                std::chrono::seconds cancelAfter = std::chrono::seconds(0)) {
        Outcome o;
        lk_status_record known = currentStatus();
        // The first request waits before the update is asked for, so that a run
        // ending as the last one did cannot slip past it.
        auto watcher = connectTo(world);
        EXPECT_TRUE(sendMessage(watcher.get(), kLKGetStatus, known));
        auto start = std::chrono::steady_clock::now();
        auto accepted = ask(secure, kLKUpdateNow);
        EXPECT_TRUE(accepted && accepted->code == kLKAccepted);
        bool cancelled = false;
        for (;;) {
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(120));
            if (cancelAfter.count() != 0 && !cancelled)
                wait = std::max(std::chrono::milliseconds(0),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    start + cancelAfter - std::chrono::steady_clock::now()));
            auto m = receiveMessage(watcher.get(), wait);
            if (!m && cancelAfter.count() != 0 && !cancelled) {
                cancelled = true;
                ask(secure, kLKCancelUpdate);
                continue;
            }
            if (!m) {
                ADD_FAILURE() << "no final state";
                break;
            }
            known = m->record;
            if (o.states.empty() || o.states.back() != known.state) o.states.push_back(known.state);
            o.last = known;
            if (whileRunning) whileRunning(known);
            if (isFinalState(known.state) && o.states.size() > 1) break;
            EXPECT_TRUE(sendMessage(watcher.get(), kLKGetStatus, known));
        }
        o.took = std::chrono::steady_clock::now() - start;
        // The job is over once its lock is free; the next one may then start.
        EXPECT_TRUE(zelmor_test::waitUntil([&] { return !lockHeld(); }, zelmor_test::kHangLimit,
                                           "the job's lock given back"));
        return o;
    }

    size_t deployerRuns() const { return RootDir::readLines(deployerRecord).size(); }

    // A file only root may read, holding the bytes version `version`'s payload is
    // signed with: what a link in an update may point at.
    std::string rootOnlyPayload(const std::string& version) {
        std::string file = root / "secret";
        writeFile(file, version + "\n");
        chmod(file.c_str(), 0600);
        return file;
    }
    // The run ended with `state`/`error`, nothing was installed and the link's
    // target `file` kept its mode.
    void expectLinkRefused(const Outcome& o, int32_t state, uint32_t error,
                           const std::string& file) const {
        EXPECT_EQ(o.last.state, state) << o.text();
        EXPECT_EQ(o.last.error, error) << o.text();
        EXPECT_EQ(deployerRuns(), 0u);
        EXPECT_EQ(installedVersion(), "");
        EXPECT_FALSE(lastUpdated());
        expectRootOnly(file);
    }
    static void expectRootOnly(const std::string& file) {
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // The bytes the server sent for `target` in its last answer, once every answer
    // to it has finished (the server notices a hang-up after the daemon moved on).
    long long sentFor(const std::string& target) const {
        long long sent = -1;
        (void)zelmor_test::waitUntil(
            [&] {
                auto asked = server.requests();
                auto requests = static_cast<size_t>(std::count(asked.begin(), asked.end(), target));
                size_t finished = 0;
                sent = -1;
                for (const auto& line : server.finished())
                    if (line.find("\"" + target + "\"") != std::string::npos) {
                        ++finished;
                        sent = std::stoll(line.substr(line.find("\"sent\": ") + 8));
                    }
                return finished >= requests;
            },
            std::chrono::seconds(20), "every answer to " + target + " finished");
        return sent;
    }
};

TEST(Attack, TamperedUpdatesAndHostileAnswersInstallNothing) {
    AttackWorld a;
    // Every transfer ends timed out past 15 s plus its bytes at 16 KiB/s (60 s plus
    // those in production), and every run after 30 s (six hours in production):
    // ample for these small files on loopback.
    writeFile(a.root / ("etc/zelmor/" + std::string(kTransferLimitsFile)),
              "transfer-base-seconds = 15\nrun-limit-seconds = 30\n");
    a.start();
    const std::string catalogueTarget = AttackWorld::target(AttackWorld::kCatalogue);
    const std::string payloadTarget = AttackWorld::target(AttackWorld::kVersionFile);
    // Where an escaping name would point if the daemon followed it.
    writeFile(a.serverFolder + "/x", "outside\n");

    // The last good update, which every attack below must leave in place.
    a.publish("2.0");
    Outcome good = a.run();
    ASSERT_EQ(good.last.state, kLKStatusUpdated) << good.text();
    ASSERT_EQ(a.installedVersion(), "2.0");
    ASSERT_EQ(a.deployerRuns(), 1u);
    const auto lastUpdated = a.lastUpdated();
    ASSERT_TRUE(lastUpdated);

    struct Case {
        const char* attack;
        std::function<void(AttackWorld&)> tamper;
        int32_t state;
        uint32_t error;
        // A transfer that must stop at a bound: the target and the bound in bytes.
        std::string bounded = "";
        long long bound = 0;
        // A run that must end at a time bound, and no later than `within`.
        std::chrono::seconds atLeast{0};
        std::chrono::seconds within{0};
        // Refused before anything but the catalogue was asked for.
        bool catalogueOnly = false;
        // What the attacker does while the run goes on, given each status seen.
        std::function<void(AttackWorld&, const lk_status_record&)> during = nullptr;
        // Puts back what the attack took from the machine, before the checks.
        std::function<void(AttackWorld&)> undo = nullptr;
    };
    // A valid update whose `target` is answered by `json` instead.
    auto answer = [](const std::string& target, const std::string& json) {
        return [=](AttackWorld& a) {
            a.publish("3.0");
            a.server.answer(target.substr(1), json);
        };
    };
    // A valid update that also lists a 32 KiB file, which the server drips at 2
    // bytes a second: above the low-speed limit, so only the transfer's bound
    // (15 s here, set below, plus 2 s for its bytes at 16 KiB/s) ends it.
    auto drip = [](AttackWorld& a) {
        a.publish("3.0");
        a.write(kDripped, std::string(32 << 10, 'd'));
        a.rekey();
        a.server.answer(AttackWorld::target(kDripped).substr(1), R"({"drip": 2})");
    };
    // A header block no parser takes whole: one line of 1 MiB, or 100,000 lines.
    std::string manyLines;
    for (int i = 0; i < 100000; ++i)
        manyLines += std::string(i ? ", " : "") + "[\"X-" + std::to_string(i) + "\", \"v\"]";
    auto redirect = [&](const std::string& location) {
        return answer(catalogueTarget,
                      R"({"status": 302, "headers": [["Location", ")" + location + R"("]]})");
    };
    // The state a purge leaves: no update recorded, only the reinstalled product's
    // version file, which holds the version the last good update installed.
    const std::string stateList = a.stateList, purged = a.stateList + ".purged";
    const std::string productVersion = a.root / "opt/zelmor/version";
    // A deployer that notes its pid, waits for the test and only then installs.
    const std::string deployerPid = a.root / "deployer.pid";
    auto heldUpdate = [&](AttackWorld& a) {
        a.EndToEndWorld::publish(
            "3.0", {},
            "echo $$ > " + deployerPid + "\n" +
                a.heldDeployer("echo ran >> " + a.deployerRecord + "\n" + a.deployer()));
    };
    // Kills the install helper once its deployer is up.
    bool helperKilled = false;
    auto killHelper = [&](AttackWorld& a, const lk_status_record& r) {
        if (helperKilled || r.state != kLKStatusInstalling) return;
        ASSERT_TRUE(a.waitDeployerUp());
        std::string bytes = readFile(a.helperRecord);
        ASSERT_GE(bytes.size(), 4u);
        uint32_t pid = 0;
        memcpy(&pid, bytes.data(), sizeof pid);
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        helperKilled = true;
    };
    // Lets a deployer that survived go on, and waits until it is done either way.
    auto releaseDeployer = [&](AttackWorld& a) {
        EXPECT_TRUE(helperKilled);
        a.letDeployerGo();
        pid_t pid = 0;
        std::ifstream(deployerPid) >> pid;
        EXPECT_GT(pid, 0);
        if (pid > 0) {
            EXPECT_TRUE(waitProcessesEnded({pid}, zelmor_test::kHangLimit));
        }
        fs::remove(a.root / "release/deployer-up");
        fs::remove(a.root / "release/deployer-go");
    };
    const Case cases[] = {
        {"one catalogue byte changed",
         [](AttackWorld& a) {
             a.publish("3.0");
             tamper::flipByte(a.cid() + "/" + AttackWorld::kCatalogue, 100);
         },
         kLKStatusCheckError, 1},
        {"catalogue re-keyed, adding a file",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.write(kUnlisted, "unsigned\n");
             a.rekey();
         },
         kLKStatusUpdateError, 1},
        {"manifest body changed",
         [](AttackWorld& a) {
             a.publish("3.0");
             tamper::editManifestBody(a.cid() + "/manifest.dat");
             a.rekey();
         },
         kLKStatusUpdateError, 1},
        {"signer outside the root", [](AttackWorld& a) { a.publish("3.0", "other"); },
         kLKStatusUpdateError, 1},
        {"chain not valid in 2009", [](AttackWorld& a) { a.publish("3.0", "late"); },
         kLKStatusUpdateError, 1},
        {"file replaced, catalogue updated to match",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.write(AttackWorld::kVersionFile, "evil\n");
             a.rekey();
         },
         kLKStatusUpdateError, 1},
        {"deployer planted beside the signed one",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.write(kPlanted, "#!/bin/sh\necho ran >> " + a.plantedRecord + "\n");
             a.rekey();
         },
         kLKStatusUpdateError, 1},
        {"listed file removed",
         [](AttackWorld& a) {
             a.publish("3.0");
             fs::remove(a.cid() + "/" + AttackWorld::kVersionFile);
             a.rekey();
         },
         kLKStatusUpdateError, 1},
        {"older signed update replayed", [](AttackWorld& a) { a.publish("1.0"); },
         kLKStatusUpdateError, 1},
        // Followed, it would read a valid catalogue and install.
        {"catalogue redirected to file://",
         [&](AttackWorld& a) { redirect("file://" + a.cid() + "/" + AttackWorld::kCatalogue)(a); },
         kLKStatusDownloadError, 4},
        // Followed, it would find nothing listening: word 3, not 4.
        {"catalogue redirected to ftp://", redirect("ftp://127.0.0.1:1" + catalogueTarget),
         kLKStatusDownloadError, 4},
        {"..\\..\\x as a folder name",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.rekey(AttackWorld::kProduct, {}, {"..\\..\\x"});
         },
         kLKStatusCheckError, 1},
        {"..\\..\\x as a file name",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.rekey(AttackWorld::kProduct, {"..\\..\\x"});
         },
         kLKStatusCheckError, 1},
        // One byte past the listed size: a body other than listed (5).
        {"endless body", answer(payloadTarget, R"({"endless": true})"), kLKStatusDownloadError, 5,
         payloadTarget, 5},
        {"oversized catalogue", answer(catalogueTarget, R"({"endless": true})"),
         kLKStatusDownloadError, 5, catalogueTarget, 64ll << 20},
        {"payload other than listed", answer(payloadTarget, R"({"body": "3.1\n"})"),
         kLKStatusDownloadError, 5},
        // Size and checksum 0 list an empty file, not an unchecked one.
        {"entry of size and checksum 0 answered with an endless body",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.rekey(AttackWorld::kProduct, {kListedEmpty});
             a.server.answer(AttackWorld::target(kListedEmpty).substr(1), R"({"endless": true})");
         },
         kLKStatusDownloadError, 5, AttackWorld::target(kListedEmpty), 1},
        // Sizes a catalogue names do not stretch the run: a 64 MiB file (bound 15 s
        // plus 68 min at 16 KiB/s) dripped, and the catalogue itself dripped (bound
        // 15 s plus a genuine catalogue's 4 MiB), end when the run's 30 s are up.
        {"64 MiB listed and dripped",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.rekey(AttackWorld::kProduct, {}, {}, {{kDripped, 64u << 20}});
             // Unlisted as it stands: what the server drips.
             a.write(kDripped, std::string(4096, 'd'));
             a.server.answer(AttackWorld::target(kDripped).substr(1), R"({"drip": 2})");
         },
         kLKStatusDownloadError, 2, "", 0, std::chrono::seconds(30), std::chrono::seconds(50)},
        {"catalogue dripped", answer(catalogueTarget, R"({"drip": 2})"), kLKStatusDownloadError, 2,
         "", 0, std::chrono::seconds(30), std::chrono::seconds(50)},
        // Refused before a byte is fetched, not when the disk is full: the update
        // cannot be assembled (8/2).
        {"catalogue listing more than the cache's disk holds",
         [](AttackWorld& a) {
             std::vector<std::pair<std::string, uint32_t>> huge;
             uint64_t free = cacheFreeBytes(a.cache).value_or(0);
             for (uint64_t listed = 0; listed <= free; listed += UINT32_MAX)
                 huge.push_back({"payload\\huge" + std::to_string(huge.size()), UINT32_MAX});
             a.publish("3.0");
             a.rekey(AttackWorld::kProduct, {}, {}, huge);
         },
         kLKStatusUpdateError,
         2,
         "",
         0,
         {},
         {},
         true},
        // A server that answered, badly, was found: 4, not "could not be found" (3).
        {"1 MiB header line",
         answer(catalogueTarget,
                R"({"headers": [["X-Long", ")" + std::string(1 << 20, 'h') + R"("]]})"),
         kLKStatusDownloadError, 4},
        {"100,000 header lines", answer(catalogueTarget, R"({"headers": [)" + manyLines + "]}"),
         kLKStatusDownloadError, 4},
        {"32 KiB dripped at 2 bytes a second", drip, kLKStatusDownloadError, 2, "", 0,
         std::chrono::seconds(17), std::chrono::seconds(45)},
        // The manifest vouches for files; a folder no listed file lies in is not in it.
        {"catalogue re-keyed, adding an empty folder to the payload",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.rekey(AttackWorld::kProduct, {}, {"payload\\opt\\zelmor\\planted"});
         },
         kLKStatusUpdateError, 1},
        {"catalogue re-keyed, adding a folder where the deployer looks",
         [](AttackWorld& a) {
             a.publish("3.0");
             std::string folder = kPlanted;
             std::replace(folder.begin(), folder.end(), '/', '\\');
             a.rekey(AttackWorld::kProduct, {},
                     {fs::path(kPlanted).parent_path().string(), folder});
         },
         kLKStatusUpdateError, 1},
        // A fresh install, or one after a purge: nothing recorded, yet the product's
        // own version is the floor.
        {"older signed update replayed at the first update",
         [&](AttackWorld& a) {
             a.publish("1.0");
             fs::rename(stateList, purged);
             writeFile(productVersion, "2.0\n");
         },
         kLKStatusUpdateError,
         1,
         "",
         0,
         {},
         {},
         false,
         nullptr,
         [&](AttackWorld&) {
             fs::remove(stateList);
             fs::rename(purged, stateList);
             fs::remove(productVersion);
         }},
        // A certificate for TLS under the update root: keyEncipherment, serverAuth.
        {"signed by a TLS server certificate under the root",
         [](AttackWorld& a) { a.publish("3.0", "tls"); }, kLKStatusUpdateError, 1},
        // Its deployer must not install after "Update failed" was reported.
        {"install helper killed while the deployer runs",
         heldUpdate,
         kLKStatusUpdateError,
         0,
         "",
         0,
         {},
         {},
         false,
         killHelper,
         releaseDeployer},
        {"catalogue of another product",
         [](AttackWorld& a) {
             a.publish("3.0");
             a.rekey("{00000000-1111-2222-3333-444444444444}");
         },
         kLKStatusCheckError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attack);
        c.tamper(a);
        size_t asked = a.server.requests().size();
        Outcome o = a.run(c.during ? [&](const lk_status_record& r) { c.during(a, r); }
                                   : std::function<void(const lk_status_record&)>(),
                          c.within);
        if (c.undo) c.undo(a);
        EXPECT_EQ(o.last.state, c.state) << o.text();
        EXPECT_EQ(o.last.error, c.error) << o.text();
        EXPECT_EQ(a.deployerRuns(), 1u);
        EXPECT_FALSE(fs::exists(a.plantedRecord));
        EXPECT_FALSE(fs::exists(a.helperRecord));
        EXPECT_EQ(a.installedVersion(), "2.0");
        EXPECT_EQ(a.lastUpdated(), lastUpdated);
        EXPECT_EQ(a.installedBundleVersion(), "2.0");
        EXPECT_FALSE(fs::exists(a.installed + "/opt/zelmor/planted"));
        if (c.within.count() != 0) {
            EXPECT_GE(o.took, c.atLeast);
            EXPECT_LT(o.took, c.within);
        }
        // Nothing named by an escaping path was fetched or written.
        EXPECT_FALSE(fs::exists(a.root / "var/cache/zelmor/x"));
        EXPECT_FALSE(fs::exists(a.root / "var/cache/x"));
        auto requests = a.server.requests();
        for (size_t i = asked; i < requests.size(); ++i) EXPECT_NE(requests[i], "/x");
        if (c.state == kLKStatusDownloadError && c.error == 4) {
            // The refused redirect was the last thing asked for.
            EXPECT_EQ(requests.back(), catalogueTarget);
        }
        if (c.catalogueOnly) {
            EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(asked),
                                               requests.end()),
                      std::vector<std::string>{catalogueTarget});
        }
        // An update refused by its signature leaves nothing of itself: no fetched
        // file stays for a later run, and the last good update is the mirror again.
        if (c.state == kLKStatusUpdateError && c.error == 1) {
            EXPECT_FALSE(fs::exists(a.restart));
            EXPECT_EQ(a.mirrorFile(AttackWorld::kVersionFile), "2.0\n");
        }
        if (!c.bounded.empty()) {
            // What the sockets held on the way is all that went past the bound. The
            // server counts the 64 KiB blocks it handed over; the one the hang-up
            // broke off is not counted.
            long long sent = a.sentFor(c.bounded);
            EXPECT_GE(sent + (64 << 10), c.bound);
            EXPECT_LT(sent, c.bound + (16ll << 20));
        }
        for (const auto& target : {catalogueTarget, payloadTarget, AttackWorld::target(kDripped),
                                   AttackWorld::target(kListedEmpty)})
            a.server.answer(target.substr(1), "");
    }

    // The same server with nothing changed still updates: the refusals above were
    // the attacks' doing.
    a.publish("3.0");
    Outcome after = a.run();
    EXPECT_EQ(after.last.state, kLKStatusUpdated) << after.text();
    EXPECT_EQ(a.installedVersion(), "3.0");
    EXPECT_EQ(a.deployerRuns(), 2u);
    EXPECT_NE(a.lastUpdated(), lastUpdated);
}

TEST(Attack, UpdateDeeperThanThePackageCheckWalksIsRefusedBeforeItsFilesAreFetched) {
    AttackWorld a;
    a.start();
    // A genuine, signed update with a file below 33 folders: the package check
    // would refuse it only after the whole update was downloaded.
    std::string deep = "payload";
    for (int i = 0; i < 32; ++i) deep += "/d";
    a.EndToEndWorld::publish("2.0", {{deep + "/f", "deep\n"}},
                             "echo ran >> " + a.deployerRecord + "\n" + a.deployer());
    Outcome o = a.run();
    EXPECT_EQ(o.last.state, kLKStatusCheckError) << o.text();
    EXPECT_EQ(o.last.error, 1u);
    EXPECT_EQ(a.server.requests(),
              std::vector<std::string>{AttackWorld::target(AttackWorld::kCatalogue)});
    EXPECT_EQ(a.deployerRuns(), 0u);
    EXPECT_EQ(a.installedVersion(), "");
}

TEST(Attack, StalledServerCanBeCancelledAndEndsAtTheLowSpeedLimit) {
    AttackWorld a;
    a.start();
    const std::string payloadTarget = AttackWorld::target(AttackWorld::kVersionFile);
    a.publish("2.0");
    // The headers, then nothing.
    a.server.answer(payloadTarget.substr(1), R"({"fill": 4, "send": 0, "stall": true})");

    // A cancel while the server stalls ends the run at once.
    bool cancelled = false;
    Outcome stopped = a.run([&](const lk_status_record& r) {
        if (cancelled || r.state != kLKStatusDownloading) return;
        EXPECT_TRUE(a.server.waitForRequest(payloadTarget, 1));
        cancelled = true;
        auto m = ask(a.secure, kLKCancelUpdate);
        EXPECT_TRUE(m && m->code == kLKAccepted);
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(stopped.last.state, kLKStatusCancelled) << stopped.text();
    EXPECT_LT(stopped.took, std::chrono::seconds(15));

    // Left alone, the transfer ends at the low-speed limit (no byte for 60 s).
    Outcome timedOut = a.run();
    EXPECT_EQ(timedOut.last.state, kLKStatusDownloadError) << timedOut.text();
    EXPECT_EQ(timedOut.last.error, 2u);
    EXPECT_GE(timedOut.took, std::chrono::seconds(55));
    EXPECT_LT(timedOut.took, std::chrono::seconds(100));
    EXPECT_EQ(a.deployerRuns(), 0u);
    EXPECT_EQ(a.installedVersion(), "");
    EXPECT_FALSE(a.lastUpdated());
}

TEST(Attack, LinkInShareContentIsNotFollowed) {
    AttackWorld a;
    // The share stand-in exports the folder the HTTP server serves.
    writeFile(a.shareConfig, "smb://files.example/open " + a.serverFolder + "\n");
    a.start(foundation::Dictionary{{"PrimaryServerType", 2},
                                   {"PrimaryServerURL", "smb://files.example/open"}});

    // A root file with the signed payload's very bytes; the published payload
    // becomes a link to it and the catalogue is re-keyed to match.
    std::string secret = a.rootOnlyPayload("2.0");
    a.publish("2.0");
    std::string payload = a.cid() + "/" + AttackWorld::kVersionFile;
    fs::remove(payload);
    fs::create_symlink(secret, payload);
    a.rekey();

    a.expectLinkRefused(a.run(), kLKStatusCopyError, 0, secret);
    // Nothing of it was taken: no link and no copy of the secret where fetched files
    // stay (the run's temporary folders may still be going away).
    for (const auto& kept : {a.mirror, a.restart}) {
        if (!fs::exists(kept)) continue;
        for (const auto& e : fs::recursive_directory_iterator(kept)) {
            EXPECT_FALSE(e.is_symlink()) << e.path();
            EXPECT_NE(e.path().filename(), "version") << e.path();
        }
    }

    // The same bytes as a plain file install: the link alone was refused.
    fs::remove(payload);
    a.write(AttackWorld::kVersionFile, "2.0\n");
    Outcome plain = a.run();
    EXPECT_EQ(plain.last.state, kLKStatusUpdated) << plain.text();
    EXPECT_EQ(a.installedVersion(), "2.0");
    AttackWorld::expectRootOnly(secret);
}

// The names a run's temporary folders have in the update cache.
std::vector<std::string> temporaryFolders(const std::string& cache) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache))
        if (e.path().filename().string().rfind(".com.zelmor.wob.tmp.", 0) == 0)
            out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Attack, KilledDaemonsTemporaryFoldersAreRemovedAtStartAndBeforeEachRun) {
    AttackWorld a;
    a.start();
    a.publish("2.0");
    ASSERT_EQ(a.run().last.state, kLKStatusUpdated);

    // Killed while it fetches version 3.0: the run's temporary folders stay.
    a.publish("3.0");
    const std::string payloadTarget = AttackWorld::target(AttackWorld::kVersionFile);
    a.server.answer(payloadTarget.substr(1), "{\"pauses\": [" + a.pauseAt(0, "payload") + "]}");
    auto accepted = ask(a.secure, kLKUpdateNow);
    ASSERT_TRUE(accepted && accepted->code == kLKAccepted);
    ASSERT_TRUE(a.server.waitForRequest(payloadTarget, 2));
    a.daemon->stop(SIGKILL);
    a.release("payload");
    const auto left = temporaryFolders(a.cache);
    ASSERT_FALSE(left.empty());

    // What only looks like one of them stays: a link (and the folder it leads to),
    // a folder of another user, names the daemon does not make.
    const std::string outside = a.root / "outside";
    writeFile(outside + "/kept", "kept\n");
    const std::string link = a.cache + "/.com.zelmor.wob.tmp.Link01";
    fs::create_symlink(outside, link);
    const std::string others = a.cache + "/.com.zelmor.wob.tmp.Other1";
    writeFile(others + "/kept", "kept\n");
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    const std::string unlike = a.cache + "/.com.zelmor.wob.tmp.keep";
    fs::create_directories(unlike);

    a.daemon = a.startDaemon();
    ASSERT_TRUE(a.daemon->running());
    EXPECT_EQ(temporaryFolders(a.cache),
              (std::vector<std::string>{".com.zelmor.wob.tmp.Link01", ".com.zelmor.wob.tmp.Other1",
                                        ".com.zelmor.wob.tmp.keep"}));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(outside + "/kept"), "kept\n");
    EXPECT_EQ(readFile(others + "/kept"), "kept\n");

    // One left while the daemon runs goes before the next run.
    std::string stale = a.cache + "/.com.zelmor.wob.tmp.XXXXXX";
    ASSERT_TRUE(mkdtemp(stale.data()));
    writeFile(stale + "/CID/old", "a whole mirror\n");
    a.server.answer(payloadTarget.substr(1), "");
    Outcome o = a.run();
    EXPECT_EQ(o.last.state, kLKStatusUpdated) << o.text();
    EXPECT_EQ(a.installedVersion(), "3.0");
    EXPECT_FALSE(fs::exists(stale));
}

// The vendor service's address on the scripted server; the customer's credentials
// in the settings.
class VendorAttackWorld : public AttackWorld {
  public:
    VendorAttackWorld() : AttackWorld(credentials("Primary", "customer", "s3cret")) {
        useVendorService("/vendor/");
    }
    void redirectTo(const std::string& repository) {
        writeFile(serverFolder + "/vendor/CID/server.txt", repository);
    }
};

TEST(Attack, VendorRedirectFileNamingAnotherSchemeIsRefused) {
    VendorAttackWorld a;
    a.start(foundation::Dictionary{{"PrimaryServerType", 0}});

    // Were a repository handed on, the missing updater library would answer 6/7.
    for (const std::string& target : {"file://" + a.cid(), std::string("ftp://127.0.0.1:1/CID")}) {
        SCOPED_TRACE(target);
        a.redirectTo(target);
        size_t asked = a.server.requests().size();
        Outcome o = a.run();
        EXPECT_EQ(o.last.state, kLKStatusDownloadError) << o.text();
        EXPECT_EQ(o.last.error, 8u);
        auto requests = a.server.requests();
        ASSERT_EQ(requests.size(), asked + 1);
        EXPECT_EQ(requests.back(), "/vendor/CID/server.txt");
    }
}

TEST(Attack, LinkInVendorDistributionIsRefused) {
    VendorAttackWorld a;
    a.installUpdaterLibrary();
    a.start(foundation::Dictionary{{"PrimaryServerType", 0}});

    // The repository holds the signed update, but its payload is a link to a root
    // file with the very bytes that were signed.
    std::string secret = a.rootOnlyPayload("2.0");
    a.publish("2.0");
    std::string repo = a.vendorRepository();
    std::string index;
    for (const auto& e : fs::recursive_directory_iterator(a.cid())) {
        std::string path = e.path().lexically_relative(a.cid()).generic_string();
        if (!e.is_regular_file() || path == AttackWorld::kCatalogue) continue;
        if (path == AttackWorld::kVersionFile) {
            index += path + " -> " + secret + "\n";
            continue;
        }
        fs::create_directories(fs::path(repo + "/files/" + path).parent_path());
        fs::copy_file(e.path(), repo + "/files/" + path);
        index += path + "\n";
    }
    writeFile(repo + "/index.txt", index);
    a.redirectTo(a.server.base() + "/repo");

    a.expectLinkRefused(a.run(), kLKStatusUpdateError, 1, secret);

    // The same bytes as a plain file install: the link alone was refused.
    fs::create_directories(fs::path(repo + "/files/" + AttackWorld::kVersionFile).parent_path());
    fs::copy_file(secret, repo + "/files/" + AttackWorld::kVersionFile);
    index.replace(index.find(" -> " + secret), 4 + secret.size(), "");
    writeFile(repo + "/index.txt", index);
    Outcome plain = a.run();
    EXPECT_EQ(plain.last.state, kLKStatusUpdated) << plain.text();
    EXPECT_EQ(a.installedVersion(), "2.0");
    AttackWorld::expectRootOnly(secret);
}

}  // namespace
