/*
 * Runs the installation status service inside the test process with a fake controller behind it,
 * and checks it from outside, through a client on the bus and through the notices it posts. The
 * service answers from a thread of its own, so the controller's fields are atomic. Notices are
 * handled on the test thread: observing must come before starting, or the started notice is
 * missed, and waits turn the run loop instead of sleeping. The last test needs no service and
 * checks how the starting user's id is read from the environment.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/RunLoop.h"
#include "installer/InstallerConstants.h"
#include "installer/QOVInstallationStatusProtocol.h"
#include "installer/QOVInstallationStatusService.h"
#include "services/ipc/ZelmorDistantObject.h"
#include "services/ipc/ipc_fixture.h"

using namespace foundation;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServiceName = "com.zelmor.test.InstallationStatus";
constexpr const char* kObject = "/opt/zelmor/installer";

// Tests set the public fields directly while the service goes through the interface, so a state
// the service writes back can be read from the same field. Cancelling only counts.
class FakeController : public QOVInstallController {
  public:
    InstallerState installerState() const override { return state; }
    void setInstallerState(InstallerState s) override { state = s; }
    bool mainThreadComplete() const override { return complete; }
    int64_t getProgress() const override { return progress; }
    void cancelInstallation() override { ++cancels; }
    std::string postingNotificationId() const override { return kObject; }

    std::atomic<InstallerState> state{kInstallerStatePreparing};
    std::atomic<bool> complete{false};
    std::atomic<int64_t> progress{0};
    std::atomic<int> cancels{0};
};

class StatusServiceTest : public IpcTest {
  protected:
    // Observes both notices of the status service on this thread.
    void observe() {
        auto& center = dobj::NotificationCenter::current();
        started_ = center.addObserver(kQOVInstallationStatusServiceStartedNotification,
                                      [this](const dobj::Notification& n) {
                                          startNotices_.push_back(n);
                                          // Freezes the update count at the moment of the started
                                          // notice, so a test can tell an update that came too
                                          // early from one that came after.
                                          updatesBeforeStart_ = updates_;
                                      });
        updated_ = center.addObserver(kQOVInstallationStatusUpdatedNotification,
                                      [this](const dobj::Notification& n) {
                                          ++updates_;
                                          lastUpdate_ = n;
                                      });
    }

    // Starts `service` and waits for its started notice.
    void startAndWait(QOVInstallationStatusService& service) {
        // Waiting for growth rather than for a non-empty list keeps an earlier started notice from
        // satisfying the wait.
        size_t before = startNotices_.size();
        service.startServer();
        ASSERT_TRUE(spin([&] { return startNotices_.size() > before; }));
    }

    // One client for the whole test, as the front-end keeps one.
    Value ask(const char* selector) {
        // Made on first use, so a test can start its service before the client exists.
        if (!client_)
            client_ = std::make_unique<ZelmorDistantObject>(kServiceName,
                                                            kQOVInstallationStatusProtocol, "");
        Value v = client_->invoke(selector);
        // The message is evaluated only when the expectation fails, so the empty exception of a
        // good call is never dereferenced.
        EXPECT_FALSE(client_->recentException()) << client_->recentException()->what();
        return v;
    }

    // The services are locals of the test bodies, so they are destroyed before this controller
    // they were given.
    FakeController controller_;
    std::unique_ptr<ZelmorDistantObject> client_;
    dobj::NotificationCenter::Observer started_, updated_;
    std::vector<dobj::Notification> startNotices_;
    int updates_ = 0;
    // Stays -1 until a started notice arrives, which keeps "no start seen" apart from "no updates
    // before the start".
    int updatesBeforeStart_ = -1;
    dobj::Notification lastUpdate_;
};

}  // namespace

TEST_F(StatusServiceTest, AnnouncesItselfAndAnswersStateAndProgress) {
    observe();
    QOVInstallationStatusService service(kServiceName, controller_);
    // Set after the service was constructed, so the answers below show that it reads the
    // controller later and keeps no copy from construction.
    controller_.state = kInstallerStateInstalling;
    controller_.progress = 42;
    startAndWait(service);

    const auto& notice = startNotices_.front();
    EXPECT_EQ(notice.object, kObject);
    EXPECT_EQ(notice.userInfo.at(kQOVInstallationStatusServiceName), Value(kServiceName));
    EXPECT_TRUE(dobj::NotificationCenter::current().isFromOwnerOf(notice, kServiceName));
    EXPECT_TRUE(service.serviceStarted());
    // The system keeps the first 15 bytes of the thread's name.
    bool named = false;
    // Each entry is one thread of this process, and its comm file holds the thread's name. Finding
    // the name here shows that the service runs on a named thread.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        named = named || comm == "status server t";
    }
    EXPECT_TRUE(named);

    EXPECT_EQ(ask(qov_status::kGetCurrentState), Value(kInstallerStateInstalling));
    EXPECT_EQ(ask(qov_status::kGetProgress), Value(42));
    ask(qov_status::kCancelInstallation);
    // Polled, so the test does not rely on the cancel having reached the controller by the time
    // the call returns.
    ASSERT_TRUE(spin([&] { return controller_.cancels == 1; }));
}

// The state alone does not decide the answer: Installing is reported as it is while the main
// thread runs, but as Failed once it has completed. Succeeded is not active and survives
// completion.
TEST_F(StatusServiceTest, AnActiveStateAfterTheMainThreadEndedReadsAsFailed) {
    const std::string kLine =
        "Internal error. The current state is an active state but the main thread has "
        "completed.";
    struct Case {
        InstallerState state;
        bool complete;
        InstallerState answer;
        bool internalError;
    } cases[] = {
        {kInstallerStateInstalling, true, kInstallerStateFailed, true},
        {kInstallerStateSucceeded, true, kInstallerStateSucceeded, false},
        {kInstallerStateInstalling, false, kInstallerStateInstalling, false},
        {-1, true, kInstallerStateFailed, true},  // unknown counts as active
    };
    observe();
    QOVInstallationStatusService service(kServiceName, controller_);
    startAndWait(service);
    size_t linesBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Set afresh for each case, because a case that ends in an internal error leaves the
        // controller at Failed.
        controller_.state = c.state;
        controller_.complete = c.complete;
        EXPECT_EQ(ask(qov_status::kGetCurrentState), Value(c.answer));
        // The corrected state must also be stored in the controller, not just sent to the client.
        EXPECT_EQ(controller_.state.load(), c.answer);
        auto lines = logLines(kLine);
        // The log accumulates over the cases: the matching lines number 1, 1, 1 and 2 after the
        // four of them, so a second error must add a line of its own.
        EXPECT_EQ(lines.size(), linesBefore + (c.internalError ? 1 : 0));
        if (c.internalError) {
            EXPECT_EQ(lines.back(), "Zelmor Installer\tinstall\tError\t" + kLine);
        }
        linesBefore = lines.size();
    }
}

TEST_F(StatusServiceTest, UpdateNoticesOnlyOnceTheServiceRuns) {
    observe();
    QOVInstallationStatusService service(kServiceName, controller_);
    service.stateUpdatedNotification();  // before the start: nothing
    startAndWait(service);
    service.stateUpdatedNotification();
    // Stops at the first update; the exact count is checked at the end, once a duplicate has had
    // time to arrive.
    ASSERT_TRUE(spin([&] { return updates_ >= 1; }));
    EXPECT_EQ(updatesBeforeStart_, 0);
    EXPECT_EQ(lastUpdate_.object, kObject);
    EXPECT_TRUE(lastUpdate_.userInfo.empty());
    EXPECT_TRUE(dobj::NotificationCenter::current().isFromOwnerOf(lastUpdate_, kServiceName));
    // One more round trip on the service: no second notice is on its way.
    ask(qov_status::kGetProgress);
    // The condition never holds, so the loop runs for the full 50 ms and handles whatever is still
    // under way.
    RunLoop::current().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(updates_, 1);
}

TEST_F(StatusServiceTest, ShutdownFromAClientEndsTheThreadAndReleasesWaiters) {
    observe();
    QOVInstallationStatusService service(kServiceName, controller_);
    startAndWait(service);
    // The wait blocks, so it gets its own thread. The timeout below shows that it does not return
    // while the service is still running.
    auto waiter = std::async(std::launch::async, [&] { service.waitForServiceCompletion(); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);

    ZelmorDistantObject client(kServiceName, kQOVInstallationStatusProtocol, "");
    auto sent = std::chrono::steady_clock::now();
    client.invoke(qov_status::kShutdownService);
    EXPECT_FALSE(client.recentException());
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    // The name is released as the thread ends.
    auto bus = dobj::openSystemBus(nullptr);
    auto busName = *dobj::busNameFor(kServiceName);
    ASSERT_TRUE(spin([&] { return !dobj::nameOwner(bus.get(), busName, 1000000); }));
    // The real limit, counted from just before the request until the name is free. The 2 s above
    // only bounds the wait for the waiter.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_FALSE(service.runLoopShouldKeepRunning());
    // Waiters are released just before the thread writes its last line.
    ASSERT_TRUE(spin([&] { return !logLines("Shutting down service: ").empty(); }));
    EXPECT_EQ(logLines("Shutting down service: ").back(),
              std::string("Zelmor Installer\tinstall\tDebug\tShutting down service: ") +
                  kServiceName + " runLoopActive:NO");
}

TEST_F(StatusServiceTest, ASecondServiceOfTheSameNameFailsWithoutBlocking) {
    observe();
    QOVInstallationStatusService first(kServiceName, controller_);
    startAndWait(first);
    FakeController other;
    QOVInstallationStatusService second(kServiceName, other);
    // Not startAndWait(): this service never announces itself, so waiting for a notice would fail.
    second.startServer();
    auto waiter = std::async(std::launch::async, [&] { second.waitForServiceCompletion(); });
    // A failed start must release waiters too, or a caller would hang on a service that never ran.
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(second.serviceStarted());
    EXPECT_EQ(logLines("Unable to acquire").size(), 1u);
    EXPECT_EQ(logLines("Unable to acquire").front(),
              "Zelmor Installer\tinstall\tError\tUnable to acquire a connection for the "
              "installation deployer status service");
    // The first one still serves, and only it announced itself.
    EXPECT_EQ(ask(qov_status::kGetCurrentState), Value(kInstallerStatePreparing));
    RunLoop::current().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(startNotices_.size(), 1u);
}

// The whole text must be a decimal number that fits. "12a" has a tail, and " 5" and "-1" are forms
// that strtoul would accept. 4294967295 fits 32 bits but equals uid_t(-1), which the system calls
// reserve for "no user"; 99999999999 does not fit. Root's 0 is valid.
TEST(StartingUser, OnlyAPlainUidIsTaken) {
    struct Case {
        const char* text;
        std::optional<uid_t> uid;
    } cases[] = {{"1000", 1000u},
                 {"0", 0u},
                 {"", std::nullopt},
                 {"-1", std::nullopt},
                 {"12a", std::nullopt},
                 {" 5", std::nullopt},
                 {"4294967295", std::nullopt},
                 {"99999999999", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        setenv("PKEXEC_UID", c.text, 1);
        EXPECT_EQ(startingUserFromEnvironment(), c.uid);
    }
    // An unset variable must read as no user, and clearing it keeps the last case from reaching
    // later tests.
    unsetenv("PKEXEC_UID");
    EXPECT_EQ(startingUserFromEnvironment(), std::nullopt);
}
