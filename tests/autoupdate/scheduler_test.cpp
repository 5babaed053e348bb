/*
 * Checks which dates the Scheduler arms and when its timers start a job. No test waits for a
 * timer: each calls the lk_auto_ methods itself and reads the armed dates back. The fixture
 * supplies a fixed clock and, through callbacks, the lock state and the time of the last status,
 * and it collects the started jobs. Preferences reach the scheduler through the shared lk_prefs_
 * record, so prefs() has to run before the call that should see them.
 */
#include "autoupdate/daemon/Scheduler.h"

#include <gtest/gtest.h>

#include "UpdateFixture.h"
#include "autoupdate/StatusRecord.h"
#include "autoupdate/settings/Preferences.h"

using namespace autoupdate;
using update_test::RootDir;

namespace {

// Time stands still unless a test moves it, so armed dates can be compared exactly. The default
// boot lies a day back, long enough that the wait after boot plays no part.
class FixedClock : public UpdateClock {
  public:
    double nowValue = 2'000'000'000;
    double bootValue = 2'000'000'000 - 86400;
    double now() const override { return nowValue; }
    double bootTime() const override { return bootValue; }
};

// Enough for the HTTP servers used here, which need no credentials.
class NoCredentials : public CredentialSource {
    std::map<std::string, std::string> fetch(std::initializer_list<const char*>) override {
        return {};
    }
};

class SchedulerTest : public ::testing::Test {
  protected:
    RootDir root;
    PreferenceFiles files{root / "first.plist", root / "second.plist"};
    NoCredentials none;
    FixedClock clock;
    double last = 0;
    bool lockFree = true;
    std::vector<uint32_t> jobs;
    // Declared last because its callbacks read the members above; it is also destroyed first. The
    // callbacks capture `this`, so a test can change `last` or `lockFree` later and the scheduler
    // sees the new value.
    Scheduler scheduler{foundation::RunLoop::current(),
                        clock,
                        {[this] { return lockFree; },
                         [this](uint32_t mode) { jobs.push_back(mode); }, [this] { return last; }}};

    // `interval` is in minutes, while the dates are in seconds. Server type 3 makes the
    // preferences unusable.
    void prefs(int64_t interval, bool onConnection, int serverType = 1) {
        RootDir::writePlist(files.second,
                            foundation::Dictionary{{"PrimaryServerType", serverType},
                                                   {"PrimaryServerURL", "http://u/"},
                                                   {"UpdateInterval", interval},
                                                   {"UpdateOnConnection", onConnection}});
        lk_prefs_set_sources(&files, &none);
        lk_prefs_update();
    }
    void TearDown() override {
        // The shared record points at this fixture's files and credentials, so it must let go of
        // them before the next test builds its own.
        lk_prefs_set_sources(nullptr, nullptr);
        lk_prefs_destroy();
    }
};

}  // namespace

TEST_F(SchedulerTest, ScheduleFromTheLastStatus) {
    // The next date is the last status plus the interval: 1800 s ago with 60 minutes leaves 3600 -
    // 1800 = 1800 s. After 7200 s the update is overdue and comes 90 s from now. A last status 600
    // s ahead is not counted from: the result is 3600, not 4200.
    struct Case {
        const char* name;
        int64_t interval;
        int serverType;
        double lastOffset;               // from now
        std::optional<double> expected;  // from now; nullopt: far date
    } cases[] = {
        {"30 min ago", 60, 1, -1800, 1800},
        {"2 h ago", 60, 1, -7200, 90},
        {"in the future", 60, 1, 600, 3600},
        {"interval 0", 0, 1, -7200, std::nullopt},
        {"unusable preferences", 60, 3, -1800, std::nullopt},
    };
    for (const auto& c : cases) {
        prefs(c.interval, false, c.serverType);
        last = clock.nowValue + c.lastOffset;
        scheduler.lk_auto_start();
        auto date = scheduler.scheduleDate();
        ASSERT_EQ(date.has_value(), c.expected.has_value()) << c.name;
        if (date) {
            EXPECT_DOUBLE_EQ(*date - clock.nowValue, *c.expected) << c.name;
        }
        // Automatic updating counts as enabled even when no date is armed.
        EXPECT_TRUE(scheduler.enabled()) << c.name;
        EXPECT_FALSE(scheduler.startupDate()) << c.name;
    }
}

TEST_F(SchedulerTest, NothingFiresSoonAfterBoot) {
    prefs(60, true);
    // With updating on connection, the start arms the startup date. Only 100 s after boot, that
    // date is counted from the boot; an hour after boot, it is counted from now.
    clock.bootValue = clock.nowValue - 100;
    scheduler.lk_auto_start();
    ASSERT_TRUE(scheduler.startupDate());
    EXPECT_DOUBLE_EQ(*scheduler.startupDate(), clock.bootValue + Scheduler::kBootGrace);
    EXPECT_FALSE(scheduler.enabled());  // network changes wait for the first update
    clock.bootValue = clock.nowValue - 3600;
    scheduler.lk_auto_start();
    EXPECT_DOUBLE_EQ(*scheduler.startupDate(), clock.nowValue + Scheduler::kConnectionDelay);

    prefs(60, false);
    clock.bootValue = clock.nowValue - 10;
    // Overdue, so it would be due 90 s from now, but the boot was 10 s ago and the wait after boot
    // puts it off further.
    last = clock.nowValue - 7200;
    scheduler.lk_auto_start();
    EXPECT_DOUBLE_EQ(*scheduler.scheduleDate(), clock.bootValue + Scheduler::kBootGrace);
}

TEST_F(SchedulerTest, NetworkChanges) {
    prefs(60, false);
    last = clock.nowValue - 1800;
    scheduler.lk_auto_start();
    // An update takes the lock: nothing is armed, and a network change arms nothing.
    scheduler.lk_auto_disable();
    // Must not bring back the date that lk_auto_disable has just cleared.
    scheduler.lk_auto_network();
    EXPECT_FALSE(scheduler.scheduleDate());
    EXPECT_FALSE(scheduler.startupDate());
    // After the update ended, a change recomputes the schedule.
    scheduler.lk_auto_enable(false);
    last = clock.nowValue;
    // Even with updating on connection switched on, a network change at this point arms no startup
    // date, just the schedule, a full hour after the new last status.
    prefs(60, true);
    scheduler.lk_auto_network();
    EXPECT_FALSE(scheduler.startupDate());
    EXPECT_DOUBLE_EQ(*scheduler.scheduleDate(), clock.nowValue + 3600);
}

TEST_F(SchedulerTest, TimersThatFire) {
    prefs(60, true);
    last = clock.nowValue - 7200;
    scheduler.lk_auto_start();
    // Switched off before its timer fired: no update, but the schedule is armed.
    prefs(60, false);
    // Stands in for the timer firing. The preferences are looked at again at that moment, not just
    // when the timer was armed.
    scheduler.lk_auto_startup();
    EXPECT_TRUE(jobs.empty());
    ASSERT_TRUE(scheduler.scheduleDate());
    EXPECT_DOUBLE_EQ(*scheduler.scheduleDate(), clock.nowValue + 90);

    // The schedule timer: a job when the lock is free, else armed again.
    scheduler.lk_auto_timer();
    EXPECT_EQ(jobs, std::vector<uint32_t>{kLKTriggerSchedule});
    // With the lock taken, the timer starts no second job. The last status is still two hours old,
    // so the new try is due in 90 s.
    lockFree = false;
    scheduler.lk_auto_timer();
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_DOUBLE_EQ(*scheduler.scheduleDate(), clock.nowValue + 90);

    prefs(60, true);
    lockFree = true;
    // Now that the preference is on and the lock is free, the same timer does start a job, with a
    // trigger other than the schedule's.
    scheduler.lk_auto_startup();
    EXPECT_EQ(jobs.back(), kLKTriggerOwner);
}
