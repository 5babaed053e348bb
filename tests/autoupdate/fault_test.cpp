// The update run made to fail at each of its steps in turn: every folder it makes
// or renames, every transfer and the install helper's start. The first run fails
// the first step, the next the second, and so on until a run takes every step
// without meeting its failure. After each, the update has ended in a final state,
// the update lock is free, nothing is left of the run's temporary folders, and the
// mirror is a whole update folder: the one installed before or the new one.
//
// The run goes through the daemon's own status server, worker and scheduler, here
// in the test's process, so that the update is asked for on root's socket and the
// lock is the one the daemon takes. The update is a real one: a signed version 2
// over version 1 from an HTTP server on loopback, installed by the real helper.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "EndToEndFixture.h"
#include "autoupdate/daemon/Scheduler.h"
#include "autoupdate/daemon/StatusServer.h"
#include "autoupdate/daemon/Worker.h"
#include "autoupdate/report/StatusLog.h"
#include "autoupdate/run/UpdateRun.h"
#include "foundation/loop/RunLoop.h"
#include "support/WaitLimits.h"

using namespace autoupdate;
using namespace update_test;

namespace {

// Counts the run's steps and fails the `failAt`th (none when 0). Steps are taken
// on the worker thread while the test's thread only runs the main loop.
struct Faults {
    int failAt = 0;
    std::vector<std::string> steps;  // every step taken, the failed one included
    bool hit() const { return failAt > 0 && static_cast<int>(steps.size()) >= failAt; }
    bool fails(std::string step) {
        steps.push_back(std::move(step));
        return static_cast<int>(steps.size()) == failAt;
    }
};

UpdateRunServices faulty(Faults& faults) {
    UpdateRunServices s = UpdateRunServices::installed();
    const UpdateRunServices real = s;
    s.makeFolder = [&faults, real](const std::string& folder) {
        return faults.fails("make " + folder) ? 1 : real.makeFolder(folder);
    };
    s.makeTemporary = [&faults, real](const std::string& pattern, std::string& folder) {
        return faults.fails("make a temporary folder") ? 1 : real.makeTemporary(pattern, folder);
    };
    s.renameFolder = [&faults, real](const std::string& from, const std::string& to) {
        return faults.fails("rename " + from + " to " + to) ? 1 : real.renameFolder(from, to);
    };
    s.download = [&faults, real](const UrlGetRequest& request, const UrlProgress& progress,
                                 UrlGetResult& result) {
        if (!faults.fails("get " + request.source)) return real.download(request, progress, result);
        result.downloadError = kDownloadReadFailed;
        result.copyError = kCopyReadFailed;
        return 1;
    };
    s.startHelper = [&faults, real](const std::string& helper, const std::string& package) {
        if (!faults.fails("start " + helper)) return real.startHelper(helper, package);
        errno = ENOENT;
        return pid_t{-1};
    };
    return s;
}

// Tells the main loop when a job has ended: the run's last step, its temporary
// folders' removal included, is over.
class EndOfJob : public UpdateEngine {
  public:
    EndOfJob(UpdateEngine& run, foundation::RunLoop& loop) : run_(run), loop_(loop) {}
    bool ended = false;  // main loop only

    std::optional<Fatal> lk_update_init() override { return run_.lk_update_init(); }
    std::optional<Fatal> perform(uint32_t mode, const UpdatePreferences& prefs,
                                 UpdateReporter& r) override {
        auto fatal = run_.perform(mode, prefs, r);
        loop_.post([this] { ended = true; });
        return fatal;
    }
    void resume(const lk_status_record& record, UpdateReporter& r) override {
        run_.resume(record, r);
        loop_.post([this] { ended = true; });
    }

  private:
    UpdateEngine& run_;
    foundation::RunLoop& loop_;
};

// No credentials: the test's server asks for none.
struct NoCredentials : CredentialSource {
    std::map<std::string, std::string> fetch(std::initializer_list<const char*>) override {
        return {};
    }
};

// The daemon's parts as runDaemon puts them together, on the test's thread.
class InProcessDaemon {
  public:
    explicit InProcessDaemon(UpdateEngine& run) : engine_(run, loop_) {
        lk_prefs_set_sources(&files_, &credentials_);
        lk_prefs_init();
        lk_log_init();
        worker_.lk_worker_init();
        if (auto fatal = engine_.lk_update_init()) ADD_FAILURE() << fatal->text;
        server_.attach(scheduler_, worker_);
        server_.lk_ipc_init();
    }
    ~InProcessDaemon() {
        server_.lk_ipc_destroy();
        worker_.lk_worker_destroy();
        scheduler_.lk_auto_disable();
        lk_prefs_destroy();
        lk_log_destroy();
        lk_prefs_set_sources(nullptr, nullptr);
    }

    // Update-now from root, and the main loop until the job has ended; false when
    // it never did.
    bool updateNow(const std::string& secureSocket) {
        auto client = connectTo(secureSocket);
        lk_ipc_message m{};
        m.code = kLKUpdateNow;
        if (!client || !sendBytes(client.get(), &m, sizeof m)) return false;
        return loop_.runUntil([this] { return engine_.ended; }, zelmor_test::kHangLimit);
    }
    // The current state, by value: the record is packed, its fields unaligned.
    int32_t state() const { return server_.current().state; }

  private:
    foundation::RunLoop& loop_ = foundation::RunLoop::current();
    UpdateClock clock_;
    PreferenceFiles files_{foundation::paths::get(foundation::paths::Location::UpdateVendorPrefs),
                           foundation::paths::get(foundation::paths::Location::UpdateLocalPrefs)};
    NoCredentials credentials_;
    EndOfJob engine_;
    StatusServer server_{loop_, clock_};
    Worker worker_{engine_, server_, [] { return true; }};
    Scheduler scheduler_{loop_,
                         clock_,
                         {[this] { return server_.lk_ipc_start(false); },
                          [this](uint32_t mode) {
                              worker_.lk_worker_update(mode, false, nullptr,
                                                       AutoUpdateCopyPreferences());
                          },
                          [this] { return server_.lk_ipc_time(); }}};
};

// Everything but the folders below `folder`, by its path inside: a file with its
// bytes, anything else marked.
std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> entries;
    if (!fs::is_directory(folder)) return entries;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_directory() && !e.is_symlink()) continue;
        entries[e.path().lexically_relative(folder).generic_string()] =
            e.is_regular_file() && !e.is_symlink() ? readFile(e.path().string()) : "(not a file)";
    }
    return entries;
}

void copyTree(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

TEST(UpdateFaults, EveryStepFailedInTurnLeavesAFinalStateAndAWholeMirror) {
    EndToEndWorld w;
    w.usePreferences(w.httpPrimary(w.server.base()));
    // The run's temporary folders: the pattern's name without its "XXXXXX".
    std::string temporaryPrefix = fs::path(UpdateFolders::installed().temporary).filename();
    temporaryPrefix.resize(temporaryPrefix.size() - 6);

    // Version 1, installed by a run without faults.
    w.publish("1");
    const auto version1 = tree(w.cid());
    {
        Faults none;
        UpdateRun run(faulty(none));
        InProcessDaemon d(run);
        ASSERT_TRUE(d.updateNow(w.secure));
        ASSERT_EQ(d.state(), kLKStatusUpdated);
    }
    ASSERT_EQ(tree(w.mirror), version1);
    ASSERT_EQ(w.installedVersion(), "1");
    // What each run starts from: version 1 in the cache, installed and recorded.
    const std::string before = w.root / "before";
    copyTree(w.cache, before + "/cache");
    copyTree(w.installed, before + "/installed");
    fs::copy_file(w.stateList, before + "/state.plist");

    // Version 2 changes files, keeps one and adds one: every kind of step is taken.
    w.publish("2", {{"extra/added.txt", "added\n"}});
    const auto version2 = tree(w.cid());

    bool passed = false;
    std::vector<std::string> steps;
    for (int n = 1; !passed && n <= 200; ++n) {
        copyTree(before + "/cache", w.cache);
        copyTree(before + "/installed", w.installed);
        fs::copy_file(before + "/state.plist", w.stateList, fs::copy_options::overwrite_existing);
        Faults faults;
        faults.failAt = n;
        UpdateRun run(faulty(faults));
        InProcessDaemon d(run);
        ASSERT_TRUE(d.updateNow(w.secure)) << "step " << n << ": the job never ended";
        const std::string failed = faults.hit() ? faults.steps[n - 1] : "nothing";
        SCOPED_TRACE("step " + std::to_string(n) + " failed: " + failed);

        EXPECT_TRUE(isFinalState(d.state())) << d.state();
        EXPECT_FALSE(w.lockHeld());
        EXPECT_FALSE(fs::exists(w.lockFile));
        for (const auto& e : fs::directory_iterator(w.cache))
            EXPECT_NE(e.path().filename().string().rfind(temporaryPrefix, 0), 0u) << e.path();
        auto mirror = tree(w.mirror);
        EXPECT_TRUE(mirror == version1 || mirror == version2);
        // A step whose failure the run can go past (the cache folder is there
        // already) may still end in an installation, but only a whole one.
        if (d.state() == kLKStatusUpdated) {
            EXPECT_EQ(mirror, version2);
            EXPECT_EQ(w.installedVersion(), "2");
            EXPECT_EQ(w.installedBundleVersion(), "2");
        } else {
            EXPECT_EQ(w.installedVersion(), "1");
            EXPECT_EQ(w.installedBundleVersion(), "1");
        }
        if (!faults.hit()) {
            passed = true;
            steps = faults.steps;
            EXPECT_EQ(d.state(), kLKStatusUpdated);
        }
    }
    ASSERT_TRUE(passed) << "a run still met a failure at its 200th step";
    // Each kind of step was among those failed.
    auto took = [&](const std::string& kind) {
        return std::any_of(steps.begin(), steps.end(),
                           [&](const std::string& s) { return s.rfind(kind, 0) == 0; });
    };
    for (const char* kind : {"make /", "make a temporary", "rename ", "get ", "start "})
        EXPECT_TRUE(took(kind)) << kind;
}
