// The stand-in deployer's controller: state, progress and the end of the main work
// are atomics, so that the status service's thread reads them while the stand-in's
// main thread plays its script or its commands.
//
// Commands, one per line:
//     state N       the state becomes N, and the update notice is posted
//     quiet N       the state becomes N without a notice (found only by a poll)
//     progress N    the progress becomes N
//     complete      the main work has ended
//     stall         from now on every question waits (until the stand-in stops)
//     vanish        the stand-in leaves at once, without shutting anything down
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "installer/QOVInstallationStatusService.h"

class ScriptedController : public QOVInstallController {
  public:
    explicit ScriptedController(std::string object) : object_(std::move(object)) {}

    void attach(QOVInstallationStatusService* service) { service_ = service; }

    InstallerState installerState() const override;
    void setInstallerState(InstallerState state) override { state_ = state; }
    bool mainThreadComplete() const override { return complete_; }
    int64_t getProgress() const override;
    void cancelInstallation() override;
    std::string postingNotificationId() const override { return object_; }

    // A state change as the deployer makes it: stored, then announced.
    void changeState(InstallerState state);
    void setProgress(int64_t progress) { progress_ = progress; }
    void setComplete() { complete_ = true; }
    // Answers false for a line that is no command.
    bool command(const std::string& line);
    // Lets stalled questions return; called before the service is shut down.
    void release();

  private:
    void waitWhileStalled() const;

    std::string object_;
    QOVInstallationStatusService* service_ = nullptr;
    std::atomic<InstallerState> state_{kInstallerStatePreparing};
    std::atomic<int64_t> progress_{0};
    std::atomic<bool> complete_{false};
    mutable std::mutex stallLock_;
    mutable std::condition_variable stallCondition_;
    bool stalled_ = false;
    bool released_ = false;
};
