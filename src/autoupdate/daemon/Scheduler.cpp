/*
 * Decides when the next update job is due and keeps up to two one-shot timers for it: one for the
 * regular interval, one for a first update soon after the network comes up. Each timer is planned
 * afresh from the preferences, the clock and the last status time. When one fires, it either takes
 * the lock and sends a job, or plans the schedule again.
 */
#include "autoupdate/daemon/Scheduler.h"

#include <time.h>

#include <algorithm>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/settings/Preferences.h"

namespace autoupdate {

namespace {
double clockSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double UpdateClock::now() const {
    return clockSeconds(CLOCK_REALTIME);
}

// Wall-clock time less the time since boot, suspend included: at 1,000,000 with 300 seconds up,
// the boot was at 999,700. The result moves when the wall clock is set.
double UpdateClock::bootTime() const {
    return clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME);
}

Scheduler::Scheduler(foundation::RunLoop& loop, const UpdateClock& clock, Hooks hooks)
    : loop_(loop), clock_(clock), hooks_(std::move(hooks)) {}

// Replaces whatever the timer was set to; without a `when` it only disarms. A date too close to
// boot is moved to kBootGrace after it.
void Scheduler::arm(foundation::EventSource& timer, std::optional<double>& date,
                    std::optional<double> when, void (Scheduler::*fired)()) {
    timer.reset();
    date = std::nullopt;
    if (!when) return;
    date = std::max(*when, clock_.bootTime() + kBootGrace);
    double usec = std::max(0.0, *date * 1e6);
    timer = loop_.addTimerAt(foundation::RunLoop::Clock::Realtime,
                             static_cast<foundation::RunLoop::Usec>(usec), [this, fired] {
                                 // The timer has fired: it rests at the far date until armed again.
                                 (this->*fired)();
                             });
}

void Scheduler::lk_auto_enable(bool keepFirst) {
    enabled_ = true;
    // The flag can only be cleared here, never set again; passing true leaves it as it is.
    if (first_) first_ = keepFirst;
    const UpdatePreferences& p = lk_prefs_get();
    std::optional<double> next;
    if (p.updateInterval > 0 && p.active) {
        double last = hooks_.lastStatusTime(), now = clock_.now(), step = p.updateInterval * 60;
        // With now 10,000 and a step of 3,600 (60 minutes): a last time of 8,000 gives 11,600;
        // 5,000 is overdue and gives now + kOverdueRetry; 12,000 lies in the future, as after the
        // clock was set back, and gives 13,600.
        if (last > now)
            next = now + step;
        else if (now > last + step)
            next = now + kOverdueRetry;
        else
            next = last + step;
    }
    arm(schedule_, scheduleDate_, next, &Scheduler::lk_auto_timer);
}

void Scheduler::lk_auto_start() {
    // Calling this again before the timer fires starts the delay anew, so a burst of network
    // changes leads to one start-up update after the last of them.
    if (first_ && lk_prefs_get().updateOnConnection)
        arm(startup_, startupDate_, clock_.now() + kConnectionDelay, &Scheduler::lk_auto_startup);
    else
        lk_auto_enable(first_);
}

void Scheduler::lk_auto_disable() {
    arm(schedule_, scheduleDate_, std::nullopt, &Scheduler::lk_auto_timer);
    arm(startup_, startupDate_, std::nullopt, &Scheduler::lk_auto_startup);
    enabled_ = false;
}

void Scheduler::lk_auto_update() {
    if (enabled_) lk_auto_enable(first_);
}

void Scheduler::lk_auto_network() {
    if (enabled_) lk_auto_start();
}

void Scheduler::lk_auto_timer() {
    scheduleDate_ = std::nullopt;
    // Without the lock no job is sent, and the schedule is planned again so that the update is not
    // lost. After a job is sent, nothing here arms the next timer.
    if (hooks_.takeLock())
        hooks_.sendJob(kLKTriggerSchedule);
    else
        lk_auto_enable(true);
}

void Scheduler::lk_auto_startup() {
    startupDate_ = std::nullopt;
    // With the preference switched off meanwhile, the schedule takes over: nothing
    // else would ever arm it.
    if (!lk_prefs_get().updateOnConnection) {
        lk_auto_enable(first_);
        return;
    }
    if (hooks_.takeLock())
        hooks_.sendJob(kLKTriggerOwner);
    else
        lk_auto_enable(true);
}

}  // namespace autoupdate
