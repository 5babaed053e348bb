// The installation deployer's status service: answers QOVInstallationStatusProtocol
// for the deployer's controller on a thread of its own ("status server thread"),
// with a run loop of its own, so that the deployer's own thread may block in its
// work while the front-end asks for state and progress.
//
// Life: made (not started) -> startServer() starts the thread -> the thread
// registers the service name and posts the started notification (object: the
// controller's postingNotificationId(), userInfo {serviceName: the name}) -> serves
// -> shutdownService (from the front-end) or shutdownStatusServer() (from the
// deployer) -> the thread ends and waitForServiceCompletion() returns. When the name
// cannot be registered (another service holds it) the thread logs the error, posts
// nothing and ends, and waiters are released at once.
//
// Who may call: root and the product group, as every service of the system, and
// besides them the user named by PKEXEC_UID in the deployer's environment: the
// desktop user who authenticated the deployer's start, whose front-end follows it.
// That user is known by the bus daemon's credentials; not being root or in the
// product group, it cannot read the token tables and forms its tokens from the
// built-in ones, so its calls are signed and answered with those.
//
// Threads: the controller is called on the service thread (state, progress,
// cancel), while the deployer's own thread changes it; a controller must be safe
// for that. stateUpdatedNotification(), shutdownStatusServer() and
// waitForServiceCompletion() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/loop/Service.h"
#include "installer/InstallerConstants.h"
#include "services/ipc/KORConnectionAuthenticator.h"

namespace foundation {
class RunLoop;
}

// What the service needs of the deployer's controller. Every member is called on
// the service thread while the deployer's thread runs: implementations are
// thread-safe.
class QOVInstallController {
  public:
    virtual ~QOVInstallController() = default;
    virtual InstallerState installerState() const = 0;
    virtual void setInstallerState(InstallerState state) = 0;
    // The deployer's main work has ended.
    virtual bool mainThreadComplete() const = 0;
    virtual int64_t getProgress() const = 0;
    virtual void cancelInstallation() = 0;
    // The object of the service's notifications: the front-end's folder, which the
    // front-end observes with.
    virtual std::string postingNotificationId() const = 0;
};

// Signs and checks the messages of one caller with the built-in token tables.
class BuiltInTablesAuthenticator : public foundation::dobj::ConnectionDelegate {
  public:
    bool shouldMakeNewConnection(foundation::dobj::Service& parent,
                                 foundation::dobj::ChildConnection& child) override;
    foundation::dobj::Token authenticationData() override;
    bool authenticate(const uint8_t* data, size_t size) override;
};

// The service's delegate: the system's authenticator for root and the product
// group; the built-in tables for the user the deployer was started for.
class QOVInstallationStatusAuthenticator : public KORConnectionAuthenticator {
  public:
    explicit QOVInstallationStatusAuthenticator(std::optional<uid_t> startingUser)
        : startingUser_(startingUser) {}
    bool shouldMakeNewConnection(foundation::dobj::Service& parent,
                                 foundation::dobj::ChildConnection& child) override;
    bool admits(const foundation::dobj::PeerCredentials& creds) const;
    void protect(foundation::dobj::Service& service);

  private:
    std::optional<uid_t> startingUser_;
    BuiltInTablesAuthenticator builtIn_;
};

// The user PKEXEC_UID names: decimal digits only, and never the invalid uid.
std::optional<uid_t> startingUserFromEnvironment();

class QOVInstallationStatusService {
  public:
    static constexpr const char* kThreadName = "status server thread";
    // A pass of the thread's loop ends at least this often, to look at the flag.
    static constexpr auto kKeepAliveInterval = std::chrono::milliseconds(500);

    // Makes the service without starting its thread. `startingUser` is who may call
    // besides root and the product group (see above).
    QOVInstallationStatusService(std::string serviceName, QOVInstallController& controller,
                                 std::optional<uid_t> startingUser = startingUserFromEnvironment());
    // Shuts the service down and joins its thread.
    ~QOVInstallationStatusService();
    QOVInstallationStatusService(const QOVInstallationStatusService&) = delete;
    QOVInstallationStatusService& operator=(const QOVInstallationStatusService&) = delete;

    void startServer();
    // At each state change: posts the updated notification once the service runs.
    void stateUpdatedNotification();
    void shutdownStatusServer();
    void waitForServiceCompletion();

    // The protocol, as served on the service thread.
    InstallerState getCurrentState();
    int64_t getProgress();
    void cancelInstallation();
    void shutdownService();

    const std::string& serviceName() const { return serviceName_; }
    bool serviceStarted() const { return serviceStarted_.load(); }
    bool runLoopShouldKeepRunning() const { return runLoopShouldKeepRunning_.load(); }

  private:
    void startStatusService();
    bool setupStatusService();
    void setKeepRunning(bool keepRunning);
    foundation::Value serve(const foundation::dobj::Selector& selector);

    QOVInstallController& controller_;
    const std::string serviceName_;
    QOVInstallationStatusAuthenticator authenticator_;
    std::mutex runLoopLock_;
    std::condition_variable runLoopCondition_;
    std::atomic<bool> runLoopShouldKeepRunning_{true};
    std::atomic<bool> serviceStarted_{false};
    // Set by the service thread while its loop lives, under loopLock_.
    std::mutex loopLock_;
    foundation::RunLoop* loop_ = nullptr;
    std::unique_ptr<foundation::dobj::Service> connection_;
    std::thread statusServerThread_;
};
