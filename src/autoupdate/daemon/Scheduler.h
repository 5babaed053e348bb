// When the daemon starts an update by itself: at the preferences' interval after
// the last reported status, and once shortly after the network comes up when
// "update on connection" is set. Two timers on the real-time clock; a timer at
// "the far date" is simply disarmed. No timer fires within kBootGrace of boot.
//
// The scheduler never runs an update: a firing timer takes the update lock through
// its hooks and sends the worker a job. Everything runs on the main loop.
#pragma once

#include <functional>
#include <optional>

#include "foundation/loop/RunLoop.h"

namespace autoupdate {

// Now and the boot instant, as Unix seconds; tests give their own.
class UpdateClock {
  public:
    virtual ~UpdateClock() = default;
    virtual double now() const;
    // The real-time clock's now less the time since boot.
    virtual double bootTime() const;
};

class Scheduler {
  public:
    static constexpr double kBootGrace = 300;    // seconds after boot
    static constexpr double kOverdueRetry = 90;  // seconds
    static constexpr double kConnectionDelay = 60;

    struct Hooks {
        std::function<bool()> takeLock;              // lk_ipc_start (not from the world)
        std::function<void(uint32_t mode)> sendJob;  // to the worker
        std::function<double()> lastStatusTime;      // the current record's time
    };

    Scheduler(foundation::RunLoop& loop, const UpdateClock& clock, Hooks hooks);

    void lk_auto_start();
    void lk_auto_enable(bool keepFirst);
    void lk_auto_disable();
    void lk_auto_update();
    void lk_auto_network();
    void lk_auto_timer();
    void lk_auto_startup();
    double lk_auto_system_boot_time() const { return clock_.bootTime(); }

    // The armed dates (Unix seconds); nullopt is the far date.
    std::optional<double> scheduleDate() const { return scheduleDate_; }
    std::optional<double> startupDate() const { return startupDate_; }
    bool enabled() const { return enabled_; }

  private:
    void arm(foundation::EventSource& timer, std::optional<double>& date,
             std::optional<double> when, void (Scheduler::*fired)());

    foundation::RunLoop& loop_;
    const UpdateClock& clock_;
    Hooks hooks_;
    foundation::EventSource schedule_, startup_;
    std::optional<double> scheduleDate_, startupDate_;
    bool enabled_ = false;
    bool first_ = true;
};

}  // namespace autoupdate
