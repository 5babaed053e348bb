#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

using namespace foundation;
using namespace std::chrono_literals;

namespace {
constexpr auto kLimit = 5000ms;
}

TEST(RunLoop, TimersFireInDateOrderEvenWhenAllAreDue) {
    RunLoop loop;
    std::vector<std::string> order;
    RunLoop::Usec base = RunLoop::now(RunLoop::Clock::Monotonic);
    std::vector<EventSource> timers;
    auto at = [&](RunLoop::Usec offset, const char* name) {
        timers.push_back(loop.addTimerAt(RunLoop::Clock::Monotonic, base + offset,
                                         [&order, name] { order.push_back(name); }));
    };
    // Added out of date order; two share a date and must keep the order of adding.
    at(3000, "c");
    at(1000, "a");
    at(2000, "b1");
    at(2000, "b2");
    // All are due by the time the loop first looks.
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 4; }, kLimit));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

TEST(RunLoop, RealtimeDateAndBoottimeTimersFire) {
    RunLoop loop;
    std::string fired;
    // Before the dates are read, so that the time measured covers the later one.
    auto start = std::chrono::steady_clock::now();
    auto rt =
        loop.addTimerAt(RunLoop::Clock::Realtime, RunLoop::now(RunLoop::Clock::Realtime) + 20000,
                        [&] { fired += "r"; });
    auto bt =
        loop.addTimerAt(RunLoop::Clock::Boottime, RunLoop::now(RunLoop::Clock::Boottime) + 40000,
                        [&] { fired += "b"; });
    ASSERT_TRUE(loop.runUntil([&] { return fired.size() == 2; }, kLimit));
    // Dates of different clocks do not order each other; each fired once, not early.
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, "br");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(RunLoop, RepeatingTimerRepeatsUntilItsHandleIsDestroyedInItsOwnCallback) {
    RunLoop loop;
    int count = 0;
    EventSource timer;
    timer = loop.addTimer(
        1ms,
        [&] {
            if (++count == 3) timer.reset();
        },
        2ms);
    ASSERT_TRUE(loop.runUntil([&] { return count == 3; }, kLimit));
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(count, 3);
}

TEST(RunLoop, DestroyedTimerNeverFires) {
    RunLoop loop;
    bool fired = false;
    auto t = loop.addTimer(1ms, [&] { fired = true; });
    t.reset();
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_FALSE(fired);
}

TEST(RunLoop, DeferredCallsRunFifoAfterTheCurrentCallout) {
    RunLoop loop;
    std::vector<std::string> order;
    auto t = loop.addTimer(0us, [&] {
        loop.defer([&] {
            order.push_back("A");
            loop.defer([&] { order.push_back("C"); });
        });
        loop.defer([&] { order.push_back("B"); });
        order.push_back("callout end");
    });
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 4; }, kLimit));
    EXPECT_EQ(order, (std::vector<std::string>{"callout end", "A", "B", "C"}));
}

TEST(RunLoop, PostFromAnotherThreadWakesTheLoopInOrder) {
    RunLoop loop;
    std::vector<int> got;
    std::thread poster([&] {
        std::this_thread::sleep_for(30ms);
        for (int i = 0; i < 3; ++i) loop.post([&got, i] { got.push_back(i); });
        loop.post([&] { loop.stop(42); });
    });
    // No source at all is due: only the post can end run().
    int code = loop.run();
    poster.join();
    EXPECT_EQ(code, 42);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(RunLoop, StopFromAnotherThreadIsNotLostWhenItComesFirst) {
    RunLoop loop;
    std::thread([&] { loop.stop(3); }).join();
    EXPECT_EQ(loop.run(), 3);
}

TEST(RunLoop, SigtermToTheProcessStopsALoopThatWatchesIt) {
    RunLoop loop;
    int signo = 0;
    auto sig = loop.addSignal(SIGTERM, [&](const signalfd_siginfo& si) {
        signo = static_cast<int>(si.ssi_signo);
        loop.stop(15);
    });
    auto t = loop.addTimer(1ms, [] { kill(getpid(), SIGTERM); });
    EXPECT_EQ(loop.run(), 15);
    EXPECT_EQ(signo, SIGTERM);
}

// Deferred calls that keep deferring more (a relay moving a download) never leave the
// loop idle; a signal is still served at the next pass, not once they run out.
TEST(RunLoop, SignalIsServedWhileDeferredCallsKeepComing) {
    RunLoop loop;
    constexpr int kChainLength = 100000;
    int passes = 0;
    int passesAtSignal = -1;
    auto sig = loop.addSignal(SIGUSR1, [&](const signalfd_siginfo&) {
        passesAtSignal = passes;
        loop.stop(7);
    });
    std::function<void()> step = [&] {
        if (++passes == 1) pthread_kill(pthread_self(), SIGUSR1);
        if (passes < kChainLength) loop.defer(step);
    };
    loop.defer(step);
    EXPECT_EQ(loop.run(), 7);
    EXPECT_GE(passesAtSignal, 1);
    EXPECT_LE(passesAtSignal, 3) << "the signal waited for the deferred calls";
}

// The same chain must not hold back the loop's other sources either: a due timer, a
// ready descriptor (an accept, say) and a post are each served within a few passes of
// the chain, not once it runs out.
TEST(RunLoop, TimersDescriptorsAndPostsAreServedWhileDeferredCallsKeepComing) {
    struct Case {
        const char* name;
        std::function<EventSource(RunLoop&, std::function<void()>)> arm;  // made ready at once
    };
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    const Case cases[] = {
        {"timer", [](RunLoop& l, std::function<void()> served) { return l.addTimer(0us, served); }},
        {"descriptor",
         [&](RunLoop& l, std::function<void()> served) {
             return l.addIo(readEnd.get(), EPOLLIN, [served](uint32_t) { served(); });
         }},
        {"post",
         [](RunLoop& l, std::function<void()> served) {
             l.post(served);
             return EventSource();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunLoop loop;
        constexpr int kChainLength = 100000;
        int passes = 0;
        int passesWhenServed = -1;
        std::function<void()> step = [&] {
            if (++passes < kChainLength) loop.defer(step);
        };
        loop.defer(step);
        EventSource source = c.arm(loop, [&] {
            if (passesWhenServed < 0) passesWhenServed = passes;
            loop.stop();
        });
        loop.run();
        EXPECT_GE(passesWhenServed, 0);
        EXPECT_LE(passesWhenServed, 4) << "it waited for the deferred calls";
    }
}

TEST(RunLoop, ChildSourceReportsExitStatusAndDeath) {
    struct Case {
        const char* name;
        int code;    // si_code expected
        int status;  // exit status or signal
    };
    const Case cases[] = {{"exit 7", CLD_EXITED, 7}, {"killed", CLD_KILLED, SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLoop loop;
        // Blocked before the fork so that the watch starts with a clean mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.code == CLD_KILLED) raise(SIGKILL);
            _exit(c.status);
        }
        bool done = false;
        siginfo_t got{};
        auto child = loop.addChild(pid, [&](const siginfo_t& si) {
            got = si;
            done = true;
        });
        ASSERT_TRUE(loop.runUntil([&] { return done; }, kLimit));
        EXPECT_EQ(got.si_pid, pid);
        EXPECT_EQ(got.si_code, c.code);
        EXPECT_EQ(got.si_status, c.status);
        // The child was reaped: nothing is left to wait for.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    }
}

TEST(RunLoop, IoSourceReportsReadinessAndStopsWhenDestroyed) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int reads = 0;
    EventSource io;
    io = loop.addIo(fds[0], EPOLLIN, [&](uint32_t ev) {
        EXPECT_TRUE(ev & EPOLLIN);
        char c;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        ++reads;
        io.reset();  // from inside its own callback
    });
    ASSERT_EQ(write(fds[1], "xy", 2), 2);
    ASSERT_TRUE(loop.runUntil([&] { return reads == 1; }, kLimit));
    // The second byte stays unread: the source is gone.
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(reads, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoop, IoEventsCanBeChangedOnALiveSource) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int writable = 0;
    EventSource io = loop.addIo(fds[1], 0, [&](uint32_t ev) {
        if (ev & EPOLLOUT) ++writable;
        io.setIoEvents(0);  // written what there was: stop asking
    });
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(writable, 0);  // a pipe is writable, but nobody asked
    ASSERT_TRUE(io.setIoEvents(EPOLLOUT));
    ASSERT_TRUE(loop.runUntil([&] { return writable == 1; }, kLimit));
    loop.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(writable, 1);
    EventSource timer = loop.addTimer(1s, [] {});
    EXPECT_FALSE(timer.setIoEvents(EPOLLIN));
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoop, CurrentIsOnePerThread) {
    RunLoop* main = &RunLoop::current();
    EXPECT_EQ(main, &RunLoop::current());
    RunLoop* other = nullptr;
    std::thread([&] { other = &RunLoop::current(); }).join();
    EXPECT_NE(main, other);
}
