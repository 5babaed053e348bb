/*
 * Answers the status service from stored values that cancelInstallation, changeState and the line
 * commands alter. Reading the state or the progress passes through waitWhileStalled, so a stall
 * holds the reader until release lets it go.
 */
#include "ScriptedController.h"

#include <unistd.h>

#include <cstdio>

#include "Options.h"

InstallerState ScriptedController::installerState() const {
    waitWhileStalled();
    return state_;
}

int64_t ScriptedController::getProgress() const {
    waitWhileStalled();
    return progress_;
}

void ScriptedController::cancelInstallation() {
    fprintf(stderr, "Rollsetter: installation cancelled\n");
    changeState(kInstallerStateFailed);
}

void ScriptedController::changeState(InstallerState state) {
    // Stored before the notice goes out, so that a listener that asks on hearing it finds the new
    // state.
    state_ = state;
    if (service_) service_->stateUpdatedNotification();
}

void ScriptedController::waitWhileStalled() const {
    std::unique_lock<std::mutex> lock(stallLock_);
    stallCondition_.wait(lock, [this] { return !stalled_ || released_; });
}

void ScriptedController::release() {
    {
        std::lock_guard<std::mutex> lock(stallLock_);
        // This is never set back, so a stall command that comes later holds nobody.
        released_ = true;
    }
    stallCondition_.notify_all();
}

bool ScriptedController::command(const std::string& line) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    Step step;
    if ((verb == "state" || verb == "quiet" || verb == "progress") && !parseStep(arg, step))
        return false;
    if (verb == "state") {
        changeState(step.state);
    } else if (verb == "quiet") {
        state_ = step.state;
    } else if (verb == "progress") {
        // parseStep puts the first number in step.state whatever the verb, so the progress is
        // taken from there.
        progress_ = step.state;
    } else if (verb == "complete") {
        complete_ = true;
    } else if (verb == "stall") {
        std::lock_guard<std::mutex> lock(stallLock_);
        stalled_ = true;
    } else if (verb == "vanish") {
        _exit(0);
    } else {
        return false;
    }
    return true;
}
