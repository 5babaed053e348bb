/*
 * Drives the thread, event, mutex, semaphore and read-write lock calls of platform/Threads.h,
 * which take the address of a handle. A call reports success or failure in its return value and
 * often errno, while a wait puts its outcome, done or timed out, in a separate variable, so the
 * tests check both. Small thread functions end with known values that the tests read back as exit
 * statuses. Where a thread has to be blocked first, the event tests watch its state in /proc
 * instead of sleeping for a guessed time.
 */
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Parts of a millisecond are cut off, so 49.9 ms reads as 49. The clock is steady, so setting the
// system time does not disturb a measurement.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The scheduler state of one of this process's threads, as /proc shows it ('R', 'S', ...).
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');  // the name in parentheses may hold anything
    // The state letter stands two places after the last closing parenthesis: for "7 (a) b) S 1"
    // that is 'S'. A thread that has ended has no file to read and gives '?'.
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until every thread of tids sleeps at the same moment. A thread inside
// TESKplatWaitEvent sleeps only on the event's condition (its mutex is never held
// across a sleep), so all of them asleep at once means all of them wait on the event.
::testing::AssertionResult allAsleep(const std::vector<std::atomic<pid_t>>& tids) {
    return zelmor_test::waitUntil(
        [&] {
            bool asleep = true;
            // An id of 0 means that the thread has not stored its own yet. It counts as not
            // asleep, so the wait cannot succeed before the threads have started.
            for (auto& tid : tids) asleep = asleep && tid != 0 && threadState(tid) == 'S';
            return asleep;
        },
        zelmor_test::kHangLimit, "every waiter asleep at once");
}

intptr_t returnSeven(void*) {
    return 7;
}

// Waits with a timeout of 0, which means without limit, and returns 100 plus the outcome, so the
// exit status shows how the wait ended.
intptr_t waitOnEvent(void* arg) {
    auto* e = static_cast<TESKplatEvent*>(arg);
    int out = 0;
    TESKplatWaitEvent(e, 0, &out);
    return 100 + out;
}

// Ends the thread from inside a call, so its status comes from that call and not from the return
// statement.
intptr_t exitWith42(void*) {
    TESKplatExitThread(42);
    return 1;  // not reached
}

// The argument is a flag owned by the test. It is set before the loop, so the test knows that the
// thread is running when it asks for its termination.
intptr_t sleepForever(void* started) {
    static_cast<std::atomic<bool>*>(started)->store(true);
    for (;;) pause();  // a cancellation point
    return 0;
}

// Follows a handle past its close: wait, read the status, close, then use the same handle again.
// The status has to be read before the close, because afterwards the 7 is gone.
TEST(Threads, FinishedThreadAndItsClosedHandle) {
    TESKplatThread t = TESKplatCreateThread(returnSeven, nullptr);
    ASSERT_NE(t, nullptr);
    int out = 0;
    EXPECT_EQ(TESKplatWaitThread(&t, 0, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    intptr_t status = 0;
    EXPECT_EQ(TESKplatGetThreadExitStatus(&t, &status), 1);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(TESKplatCheckThread(&t), 0);
    ASSERT_EQ(TESKplatCloseThread(&t), 1);

    // The handle now names its bucket's placeholder: an ended thread.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TESKplatCheckThread(&t), 0);
    EXPECT_EQ(TESKplatGetThreadExitStatus(&t, &status), 1);
    EXPECT_EQ(status, TESKPLAT_EXIT_TERMINATED);
    auto start = Clock::now();
    // A wait without limit on the closed handle has to return at once; if the handle were taken
    // for a running thread, the test would hang here.
    EXPECT_EQ(TESKplatWaitThread(&t, 0, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    EXPECT_LT(msSince(start), 1000);
    errno = 0;
    EXPECT_EQ(TESKplatCloseThread(&t), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Threads, WaitTimesOutThenCompletes) {
    TESKplatEvent go = TESKplatCreateEvent(0);
    // The thread works on the local event through its address, so it has to finish before the
    // event is closed or goes out of scope.
    TESKplatThread t = TESKplatCreateThread(waitOnEvent, &go);
    ASSERT_NE(t, nullptr);
    int out = 0;
    auto start = Clock::now();
    // A timeout is a successful call with a different outcome: the return value stays 1 and out
    // tells the difference.
    EXPECT_EQ(TESKplatWaitThread(&t, 50, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_TIMEOUT);
    EXPECT_GE(msSince(start), 45);
    EXPECT_EQ(TESKplatCheckThread(&t), 1);
    intptr_t status = 0;
    TESKplatGetThreadExitStatus(&t, &status);
    EXPECT_EQ(status, TESKPLAT_STILL_ACTIVE);
    errno = 0;
    EXPECT_EQ(TESKplatCloseThread(&t), 0) << "a running thread cannot be closed";
    // Closing is refused while the thread runs, and the handle stays usable for the later wait and
    // close.
    EXPECT_EQ(errno, EDEADLK);

    TESKplatSignalEvent(&go);
    EXPECT_EQ(TESKplatWaitThread(&t, 5000, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    TESKplatGetThreadExitStatus(&t, &status);
    // 100 plus the outcome of the event wait, which is 1 for a completed one.
    EXPECT_EQ(status, 101);
    EXPECT_EQ(TESKplatCloseThread(&t), 1);
    EXPECT_EQ(TESKplatCloseEvent(&go), 1);
}

TEST(Threads, ExitAndTerminate) {
    TESKplatThread t = TESKplatCreateThread(exitWith42, nullptr);
    int out = 0;
    intptr_t status = 0;
    EXPECT_EQ(TESKplatWaitThread(&t, 5000, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    TESKplatGetThreadExitStatus(&t, &status);
    EXPECT_EQ(status, 42);
    EXPECT_EQ(TESKplatCloseThread(&t), 1);

    std::atomic<bool> started{false};
    TESKplatThread s = TESKplatCreateThread(sleepForever, &started);
    // Without this wait the termination could arrive before the thread has reached its own code,
    // and the test would cover a different case.
    ASSERT_TRUE(zelmor_test::waitUntil([&] { return started.load(); }, zelmor_test::kHangLimit,
                                       "the thread to start"));
    EXPECT_EQ(TESKplatTerminateThread(&s), 1);
    // The thread counts as ended as soon as the terminating call returns, before any wait.
    EXPECT_EQ(TESKplatCheckThread(&s), 0);
    EXPECT_EQ(TESKplatWaitThread(&s, 5000, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    TESKplatGetThreadExitStatus(&s, &status);
    EXPECT_EQ(status, TESKPLAT_EXIT_TERMINATED);
    EXPECT_EQ(TESKplatTerminateThread(&s), 1) << "an ended thread: nothing to do";
    EXPECT_EQ(TESKplatCloseThread(&s), 1);
}

TEST(Threads, BadArguments) {
    struct Case {
        const char* name;
        int result;
    };
    TESKplatThread none = nullptr;
    int out = 0;
    intptr_t status = 0;
    // The calls run while the array is being built, and the loop merely compares the stored
    // results. This is why errno is cleared afterwards, just before the one call whose error code
    // is checked.
    const Case cases[] = {
        {"check null", TESKplatCheckThread(nullptr)},
        {"check null handle", TESKplatCheckThread(&none)},
        {"wait null handle", TESKplatWaitThread(&none, 10, &out)},
        {"status without out", TESKplatGetThreadExitStatus(&none, &status)},
        {"terminate null", TESKplatTerminateThread(nullptr)},
        {"close null handle", TESKplatCloseThread(&none)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, 0) << c.name;
    errno = 0;
    EXPECT_EQ(TESKplatCreateThread(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The result is the value after the change. A null address gives -1, which is also the result of
// lowering 0, so only errno tells the two apart.
TEST(Threads, UnlockedCounters) {
    S32 v = 5;
    EXPECT_EQ(TESKplatThreadsafeIncrement(&v), 6);
    EXPECT_EQ(TESKplatThreadsafeDecrement(&v), 5);
    EXPECT_EQ(ThreadsafeIncrement(&v), 6);
    EXPECT_EQ(ThreadsafeDecrement(&v), 5);
    errno = 0;
    EXPECT_EQ(TESKplatThreadsafeIncrement(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ThreadsafeDecrement(nullptr), -1);
}

TEST(Events, SignalledStaysSignalledUntilReset) {
    TESKplatEvent e = TESKplatCreateEvent(1);
    ASSERT_NE(e, nullptr);
    int out = 0, status = 9;
    EXPECT_EQ(TESKplatGetEventStatus(&e, &status), 1);
    // The event starts unsignalled although it was created with 1, so that argument is not its
    // first state.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TESKplatSignalEvent(&e), 1);
    // A completed wait does not use up the signal, so three in a row succeed until the reset.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TESKplatWaitEvent(&e, 10, &out), 1);
        EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    }
    EXPECT_EQ(TESKplatGetEventStatus(&e, &status), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(TESKplatResetEvent(&e), 1);
    errno = 0;
    auto start = Clock::now();
    // A timed-out event wait still returns 1, yet it sets errno. A semaphore wait that times out
    // returns 0 instead.
    EXPECT_EQ(TESKplatWaitEvent(&e, 30, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(start), 25);
    EXPECT_EQ(TESKplatCloseEvent(&e), 1);
}

TEST(Events, SignalWakesExactlyTheWaitingThreads) {
    TESKplatEvent e = TESKplatCreateEvent(0);
    std::atomic<int> woken{0};
    // The ids start at 0, the value that allAsleep takes for a thread not yet running.
    std::vector<std::atomic<pid_t>> tids(3);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            int out = 0;
            tids[i] = gettid();
            if (TESKplatWaitEvent(&e, 10000, &out) == 1 && out == TESKPLAT_WAIT_DONE) ++woken;
        });
    // The signal lasts only until the reset right after it, so a thread that came to the wait
    // later would miss it and time out. The three have to be blocked before it is sent.
    ASSERT_TRUE(allAsleep(tids)) << "the waiters never blocked on the event";
    TESKplatSignalEvent(&e);
    TESKplatResetEvent(&e);  // the signal still reaches those that were waiting
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
    int out = 0;
    EXPECT_EQ(TESKplatWaitEvent(&e, 20, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_TIMEOUT) << "a later waiter must not consume the old signal";
    EXPECT_EQ(TESKplatCloseEvent(&e), 1);
}

// A refused close must leave the event intact: the later signal still wakes the waiter, and the
// close succeeds once nobody waits.
TEST(Events, CloseIsRefusedWhileAThreadWaits) {
    TESKplatEvent e = TESKplatCreateEvent(0);
    int result = -1, out = -1;
    std::vector<std::atomic<pid_t>> tids(1);
    std::thread waiter([&] {
        tids[0] = gettid();
        result = TESKplatWaitEvent(&e, 10000, &out);
    });
    ASSERT_TRUE(allAsleep(tids)) << "the waiter never blocked on the event";
    errno = 0;
    EXPECT_EQ(TESKplatCloseEvent(&e), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TESKplatSignalEvent(&e), 1) << "the event stays usable";
    waiter.join();
    // result and out are plain variables written by the waiter; reading them is correct only after
    // the join.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    EXPECT_EQ(TESKplatCloseEvent(&e), 1);
}

TEST(Events, ClosedAndBadHandles) {
    TESKplatEvent e = TESKplatCreateEvent(0);
    TESKplatEvent stale = e;
    ASSERT_EQ(TESKplatCloseEvent(&e), 1);
    TESKplatEvent none = nullptr;
    struct Case {
        const char* name;
        TESKplatEvent* handle;
    } cases[] = {{"closed", &e}, {"null handle", &none}, {"null address", nullptr}};
    // The three kinds of bad handle are refused alike. out starts at 7 and has to become 0, so a
    // caller finds no stale outcome after a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out = 7;
        errno = 0;
        EXPECT_EQ(TESKplatGetEventStatus(c.handle, &out), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(TESKplatSignalEvent(c.handle), 0);
        EXPECT_EQ(TESKplatResetEvent(c.handle), 0);
        EXPECT_EQ(TESKplatWaitEvent(c.handle, 10, &out), 0);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(TESKplatCloseEvent(c.handle), 0);
    }
    (void)stale;
}

TEST(Mutexes, ExcludeAcrossThreads) {
    TESKplatMutex m = TESKplatOpenMutex(nullptr);
    ASSERT_NE(m, TESKPLAT_NO_MUTEX);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                TESKplatRequestMutex(&m);
                // The read and the write are separate steps, so without mutual exclusion updates
                // would be lost and the total could fall short of 4 x 20000 = 80000.
                long v = counter;
                counter = v + 1;
                TESKplatReleaseMutex(&m);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(TESKplatCloseMutex(&m), 1);
    // Closing sets the handle to null, which a later request reports as a bad argument.
    EXPECT_EQ(m, nullptr);
    errno = 0;
    EXPECT_EQ(TESKplatRequestMutex(&m), 0);
    EXPECT_EQ(errno, EINVAL);
    TESKplatMutex none = TESKPLAT_NO_MUTEX;
    EXPECT_EQ(TESKplatReleaseMutex(&none), 0);
}

TEST(MutexesDeathTest, NamedMutexStopsTheProgram) {
    // In this style the child process starts the test program anew instead of carrying on from a
    // fork, which is the more reliable way once threads are in use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(TESKplatOpenMutex("name"), "TESKplatOpenMutex called for a named mutex");
}

TEST(Semaphores, WaitsAndLimits) {
    errno = 0;
    EXPECT_EQ(TESKplatCreateSemaphore(1, "named"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    TESKplatSemaphore s = TESKplatCreateSemaphore(1, nullptr);
    ASSERT_NE(s, nullptr);
    int out = 0;
    // The semaphore starts with a count of 1, so the first wait takes it at once and the following
    // try finds nothing: it returns 1 with out at 0.
    EXPECT_EQ(TESKplatWaitSemaphore(&s, 30, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    EXPECT_EQ(TESKplatTrywaitSemaphore(&s, &out), 1);
    EXPECT_EQ(out, 0);

    errno = 0;
    // A timeout this long is refused as a bad argument without waiting.
    EXPECT_EQ(TESKplatWaitSemaphore(&s, 2000001, &out), 0);
    EXPECT_EQ(errno, EINVAL);

    auto start = Clock::now();
    EXPECT_EQ(TESKplatWaitSemaphore(&s, 30, &out), 0);
    EXPECT_EQ(out, TESKPLAT_WAIT_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(start), 30);

    // The count is 0 at this point, so the wait below, which has no limit, can end only through
    // this post. The delay gives it time to block first.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        TESKplatPostSemaphore(&s);
    });
    EXPECT_EQ(TESKplatWaitSemaphore(&s, 0, &out), 1);
    EXPECT_EQ(out, TESKPLAT_WAIT_DONE);
    poster.join();
    EXPECT_EQ(TESKplatCloseSemaphore(&s), 1);
    EXPECT_EQ(s, nullptr);
}

// Two shared locks are held at once, and each needs its own unlock before the request with 1 is
// made. After the last unlock the lock reports that nobody holds it.
TEST(ReadWriteLocks, LockUnlockClose) {
    TESKplatRWLOCK rw = TESKplatOpenRWLOCK();
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(TESKplatRWLOCK_lock(&rw, 0), 1);
    EXPECT_EQ(TESKplatRWLOCK_lock(&rw, 0), 1);  // two readers
    EXPECT_EQ(TESKplatRWLOCK_unlock(&rw), 1);
    EXPECT_EQ(TESKplatRWLOCK_unlock(&rw), 1);
    EXPECT_EQ(TESKplatRWLOCK_lock(&rw, 1), 1);
    EXPECT_EQ(TESKplatRWLOCK_unlock(&rw), 1);
    EXPECT_EQ(TESKplatRWLOCK_isLocked(&rw), 0);
    EXPECT_EQ(TESKplatCloseRWLOCK(&rw), 1);
    EXPECT_EQ(rw, nullptr);
}

}  // namespace
