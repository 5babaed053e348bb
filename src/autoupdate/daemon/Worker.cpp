/*
 * Hands update jobs to a dedicated thread by posting them to that thread's run loop. Init
 * publishes the loop pointer under a lock, and the thread clears it when its loop ends, so a job
 * sent before or after that is silently dropped. The handler passes each job to the engine, which
 * reports through the shared reporter.
 */
#include "autoupdate/daemon/Worker.h"

#include <future>

#include "autoupdate/base/FatalExit.h"

namespace autoupdate {

Worker::Worker(UpdateEngine& engine, UpdateReporter& reporter, std::function<bool()> networkUp)
    : engine_(engine), reporter_(reporter), networkUp_(std::move(networkUp)) {}

Worker::~Worker() {
    lk_worker_destroy();
}

bool Worker::lk_worker_init() {
    std::promise<foundation::RunLoop*> ready;
    auto started = ready.get_future();
    try {
        thread_ = std::thread([this, &ready] {
            foundation::RunLoop& loop = foundation::RunLoop::current();
            ready.set_value(&loop);
            loop.run();
            // The loop goes with the thread: nothing may be posted to it from now on.
            std::lock_guard lock(loopLock_);
            loop_ = nullptr;
        });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
    // Jobs are posted to the thread's loop, so it must exist before the first one.
    foundation::RunLoop* loop = started.get();
    std::lock_guard lock(loopLock_);
    if (thread_.joinable()) loop_ = loop;
    return true;
}

void Worker::lk_worker_update(uint32_t mode, bool resume, const lk_status_record* record,
                              UpdatePreferences snapshot) {
    // The job runs later on another thread, so it must not keep the caller's pointer. With resume
    // set but a null record, the copy stays empty and the job runs as an ordinary update.
    std::optional<lk_status_record> copy;
    if (resume && record) copy = *record;
    std::lock_guard lock(loopLock_);
    if (!loop_) return;
    loop_->post([this, mode, copy, snapshot = std::move(snapshot)] {
        lk_worker_handler(mode, copy, snapshot);
    });
}

void Worker::lk_worker_handler(uint32_t mode, const std::optional<lk_status_record>& resume,
                               const UpdatePreferences& snapshot) {
    if (resume) {
        engine_.resume(*resume, reporter_);
        return;
    }
    // A world-triggered run skips this check; otherwise a network that is down ends the job with a
    // null record.
    if (mode != kLKTriggerWorld && !networkUp_()) {
        reporter_.report(nullptr, false);
        return;
    }
    if (auto fatal = engine_.perform(mode, snapshot, reporter_)) exitWith(*fatal);
}

void Worker::lk_worker_stop() {
    std::lock_guard lock(loopLock_);
    if (foundation::RunLoop* loop = loop_) loop->post([loop] { loop->stop(); });
}

void Worker::lk_worker_destroy() {
    // Joining without stopping first would wait on a running loop.
    lk_worker_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace autoupdate
