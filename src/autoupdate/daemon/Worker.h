// The worker thread: all network, file and install work runs here, one job at a
// time, on the thread's own run loop, so that the main loop stays free for
// clients, timers and signals. Jobs arrive by post; each owns its preferences
// snapshot (and a resume job its own copy of the status record). A job reports
// through the reporter it is given and learns from the answers whether to go on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/UpdateEngine.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/loop/RunLoop.h"

namespace autoupdate {

class Worker {
  public:
    // `networkUp` is asked before jobs that need the network (ipv4NetworkUp).
    Worker(UpdateEngine& engine, UpdateReporter& reporter, std::function<bool()> networkUp);
    ~Worker();

    // Starts the thread; answers false (errno set) when it cannot.
    bool lk_worker_init();
    // From the main thread: one job. A resume job carries `record` (copied now).
    void lk_worker_update(uint32_t mode, bool resume, const lk_status_record* record,
                          UpdatePreferences snapshot);
    void lk_worker_stop();
    // Stops and joins the thread.
    void lk_worker_destroy();

  private:
    void lk_worker_handler(uint32_t mode, const std::optional<lk_status_record>& resume,
                           const UpdatePreferences& snapshot);

    UpdateEngine& engine_;
    UpdateReporter& reporter_;
    std::function<bool()> networkUp_;
    std::thread thread_;
    std::mutex loopLock_;
    foundation::RunLoop* loop_ = nullptr;  // the thread's, while it runs; under loopLock_
};

}  // namespace autoupdate
