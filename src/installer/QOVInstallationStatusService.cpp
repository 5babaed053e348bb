/*
 * Answers questions about a running installation from a separate thread. startServer() launches
 * startStatusService(), which publishes its loop, builds the connection through
 * setupStatusService() and makes passes over the loop until the keep-running flag drops. Calls
 * arrive in serve(), which turns to the controller; other threads reach the service by posting
 * tasks to the loop or clearing the flag. loopLock_ guards the loop pointer, while runLoopLock_
 * ties the flag to the condition that waiters sleep on. The authenticators decide who is admitted
 * and which token tables each caller gets.
 */
#include "installer/QOVInstallationStatusService.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/loop/RunLoop.h"
#include "installer/QOVInstallationStatusProtocol.h"
#include "services/ipc/BootTokens.h"
#include "services/log/Logger.h"

using foundation::Value;
using namespace foundation::dobj;

namespace {
constexpr const char* kLogIdentity = "Zelmor Installer";
constexpr const char* kLogFacility = "install";
// Linux keeps this many bytes of a thread's name (16 with the terminator).
constexpr size_t kSystemThreadNameBytes = 15;
// How long one pass of the service loop may wait; the keep-alive timer ends it sooner.
constexpr auto kDistantFuture = std::chrono::hours(24);
}  // namespace

bool BuiltInTablesAuthenticator::shouldMakeNewConnection(Service&, ChildConnection& child) {
    // The child keeps a plain pointer to this object, so the authenticator must outlive the
    // connection.
    child.delegate = this;
    return true;
}

Token BuiltInTablesAuthenticator::authenticationData() {
    return formClientToken(defaultProfileTables(), systemBootTime());
}

bool BuiltInTablesAuthenticator::authenticate(const uint8_t* data, size_t size) {
    // Incoming data is compared with the system token, whereas authenticationData() forms the
    // client token; both use the same tables and boot time.
    return sameToken(data, size, formSystemToken(defaultProfileTables(), systemBootTime()));
}

bool QOVInstallationStatusAuthenticator::admits(const PeerCredentials& creds) const {
    if (KORConnectionAuthenticator::acceptsCredentials(creds)) return true;
    // Without a starting user only the inherited check admits anyone. With 1000 as the starting
    // user, uid 1000 passes here and uid 1001 does not.
    return startingUser_ && creds.uid == *startingUser_;
}

bool QOVInstallationStatusAuthenticator::shouldMakeNewConnection(Service& parent,
                                                                 ChildConnection& child) {
    // Root and the product group read the token tables; anybody else admitted here is
    // the starting user, who cannot, and so speaks with the built-in ones.
    if (KORConnectionAuthenticator::acceptsCredentials(child.credentials))
        return KORConnectionAuthenticator::shouldMakeNewConnection(parent, child);
    // The uid is not compared again here: this branch relies on the peer check that protect()
    // installs.
    return builtIn_.shouldMakeNewConnection(parent, child);
}

void QOVInstallationStatusAuthenticator::protect(Service& service) {
    service.setPeerCheck([this](const PeerCredentials& creds) { return admits(creds); });
}

std::optional<uid_t> startingUserFromEnvironment() {
    const char* text = getenv("PKEXEC_UID");
    // Ten digits are enough for the largest 32-bit uid, and the limit keeps strtoull far from
    // overflow.
    if (!text || !*text || strlen(text) > 10) return std::nullopt;
    // strtoull would accept a sign or leading blanks, so "-1" and " 5" are turned away first.
    if (!std::all_of(text, text + strlen(text), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long value = strtoull(text, nullptr, 10);
    // "1000" gives 1000; "4294967295" equals the maximum and gives no user, as does the larger
    // "9999999999".
    if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;  // (uid_t)-1 is no one
    return static_cast<uid_t>(value);
}

QOVInstallationStatusService::QOVInstallationStatusService(std::string serviceName,
                                                           QOVInstallController& controller,
                                                           std::optional<uid_t> startingUser)
    : controller_(controller), serviceName_(std::move(serviceName)), authenticator_(startingUser) {
    qovInstallationStatusProtocol();  // known by name to the process from now on
}

QOVInstallationStatusService::~QOVInstallationStatusService() {
    // A thread that has already finished by itself is still joinable and must be joined, since
    // destroying a joinable std::thread terminates the process.
    if (statusServerThread_.joinable()) {
        shutdownStatusServer();
        statusServerThread_.join();
    }
}

void QOVInstallationStatusService::startServer() {
    // Stays true after the thread's function has returned, so one object runs its service at most
    // once.
    if (statusServerThread_.joinable()) return;
    statusServerThread_ = std::thread([this] { startStatusService(); });
}

void QOVInstallationStatusService::setKeepRunning(bool keepRunning) {
    {
        // The flag is atomic, yet it changes under the lock: otherwise a waiter could test it,
        // miss the notification and then sleep for good.
        std::lock_guard<std::mutex> lock(runLoopLock_);
        runLoopShouldKeepRunning_ = keepRunning;
    }
    runLoopCondition_.notify_all();
}

void QOVInstallationStatusService::startStatusService() {
    // Linux refuses longer names instead of cutting them; this one becomes "status server t".
    std::string systemName = std::string(kThreadName).substr(0, kSystemThreadNameBytes);
    pthread_setname_np(pthread_self(), systemName.c_str());
    zelmorlogger_open(kLogIdentity, kLogFacility);
    {
        foundation::RunLoop loop;
        {
            std::lock_guard<std::mutex> lock(loopLock_);
            loop_ = &loop;
        }
        if (!setupStatusService()) {
            zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG,
                       "<%s>startStatusService >> failed to setup status server.", kThreadName);
            // Here runLoopLock_ is taken inside loopLock_. No code may nest them the other way
            // round, or two threads could block each other.
            std::lock_guard<std::mutex> lock(loopLock_);
            loop_ = nullptr;
            setKeepRunning(false);
            zelmorlogger_close();
            return;
        }
        // The flag is left as it is: a shutdown asked for while the service was being
        // set up must not be undone here.
        runLoopCondition_.notify_all();

        auto keepAlive = loop.addTimer(
            kKeepAliveInterval, [] {}, kKeepAliveInterval);
        // A shutdown requested during setup leaves the flag false, so the loop then makes no pass
        // at all.
        while (runLoopShouldKeepRunning_.load() && loop.runOnce(kDistantFuture)) {
        }
        {
            // Withdrawn before the loop is destroyed, so another thread finds either a living loop
            // or null.
            std::lock_guard<std::mutex> lock(loopLock_);
            loop_ = nullptr;
        }
        // The connection was built on this loop and has to go while the loop still exists.
        connection_.reset();
    }
    // The loop can also end because runOnce() returned false with the flag still set; waiters must
    // be released then too.
    setKeepRunning(false);
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Shutting down service: %s runLoopActive:%s",
               serviceName_.c_str(), runLoopShouldKeepRunning_.load() ? "YES" : "NO");
    zelmorlogger_close();
}

bool QOVInstallationStatusService::setupStatusService() {
    try {
        // loop_ is read without the lock because only this thread writes it.
        connection_ = std::make_unique<Service>(
            *loop_, serviceName_, qovInstallationStatusProtocol(), &authenticator_,
            [this](const Selector& selector, const foundation::Array&, const ChildConnection&) {
                return serve(selector);
            });
    } catch (const Exception& e) {
        connection_.reset();
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR,
                   "Unable to acquire a connection for the installation deployer status service");
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s: %s", serviceName_.c_str(), e.what());
        return false;
    }
    // Installed before the first pass of the loop.
    authenticator_.protect(*connection_);
    // Started before it is announced: a state change made by the deployer as soon as
    // it hears of the announcement must not be lost.
    serviceStarted_ = true;
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "setupStatusService: serving %s on %s",
               serviceName_.c_str(), connection_->busName().c_str());
    // A failed announcement is only logged: the name is registered, so calls are still served.
    try {
        connection_->post(kQOVInstallationStatusServiceStartedNotification,
                          controller_.postingNotificationId(),
                          {{kQOVInstallationStatusServiceName, serviceName_}});
    } catch (const Exception& e) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "cannot announce %s: %s", serviceName_.c_str(),
                   e.what());
    }
    return true;
}

Value QOVInstallationStatusService::serve(const Selector& selector) {
    if (selector.name == qov_status::kGetCurrentState) return Value(getCurrentState());
    if (selector.name == qov_status::kGetProgress) return Value(getProgress());
    if (selector.name == qov_status::kCancelInstallation)
        cancelInstallation();
    else if (selector.name == qov_status::kShutdownService)
        shutdownService();
    // One-way requests and unknown selectors both end with an empty value.
    return Value();
}

void QOVInstallationStatusService::stateUpdatedNotification() {
    if (!serviceStarted_.load()) return;
    // Held across the post, because the service thread needs this lock to withdraw the loop before
    // destroying it.
    std::lock_guard<std::mutex> lock(loopLock_);
    if (!loop_) return;
    // The bus connection belongs to the service thread: the notice is sent from there.
    loop_->post([this] {
        if (!connection_) return;
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "stateUpdatedNotification: %s",
                   serviceName_.c_str());
        try {
            connection_->post(kQOVInstallationStatusUpdatedNotification,
                              controller_.postingNotificationId());
        } catch (const Exception& e) {
            zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "cannot post the update of %s: %s",
                       serviceName_.c_str(), e.what());
        }
    });
}

InstallerState QOVInstallationStatusService::getCurrentState() {
    InstallerState state = controller_.installerState();
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "getCurrentState: %d", state);
    // Once the main thread has completed, an active state would never move on and a polling
    // front-end would wait endlessly, so it becomes a failure.
    if (!isCompletionState(state) && controller_.mainThreadComplete()) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR,
                   "Internal error. The current state is an active state but the main thread "
                   "has completed.");
        controller_.setInstallerState(kInstallerStateFailed);
    }
    return controller_.installerState();
}

int64_t QOVInstallationStatusService::getProgress() {
    return controller_.getProgress();
}

void QOVInstallationStatusService::cancelInstallation() {
    controller_.cancelInstallation();
}

void QOVInstallationStatusService::shutdownService() {
    // Runs within a pass of the service's own loop, so it only requests the end; joining here
    // would make the thread wait for itself.
    shutdownStatusServer();
}

void QOVInstallationStatusService::shutdownStatusServer() {
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "Setting exit condition for the main run loop");
    // Cleared before the wake-up, so that the woken pass finds the flag already false.
    setKeepRunning(false);
    // Wakes the service loop now instead of at its next keep-alive tick.
    std::lock_guard<std::mutex> lock(loopLock_);
    if (loop_) loop_->post([] {});
}

void QOVInstallationStatusService::waitForServiceCompletion() {
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "self.runLoopShouldKeepRunning = %d",
               runLoopShouldKeepRunning_.load() ? 1 : 0);
    std::unique_lock<std::mutex> lock(runLoopLock_);
    // Waits for the flag, not for the thread's end: a shutdown request releases waiters while the
    // loop may still be finishing. The flag starts true, so without a started thread this blocks
    // until someone requests shutdown.
    runLoopCondition_.wait(lock, [this] { return !runLoopShouldKeepRunning_.load(); });
}
