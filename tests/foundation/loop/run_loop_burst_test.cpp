// Thousands of descriptors that become ready at once (a daemon's connections all
// closing, say) must cost the loop time in proportion to their number, and must not
// keep a stop or a signal waiting behind them. The work is measured in the loop
// thread's own CPU time, which other processes on a busy machine do not stretch.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

using namespace foundation;
using namespace std::chrono_literals;

// The calling thread's CPU time (user and system: the kernel's share of an epoll pass
// is where the old loop's time went).
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};
using Clock = ThreadClock;

namespace {

constexpr size_t kLargeBurst = 8000;
constexpr size_t kSmallestUsefulBurst = 2000;

// How many socket pairs this process may hold open (two descriptors each), after
// raising its soft descriptor limit to the hard one.
size_t pairsAllowed() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t spare = 256;
    return limit.rlim_cur > spare ? static_cast<size_t>((limit.rlim_cur - spare) / 2) : 0;
}

struct Pairs {
    std::vector<UniqueFd> near, far;
    explicit Pairs(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) break;
            near.emplace_back(fds[0]);
            far.emplace_back(fds[1]);
        }
    }
    size_t size() const { return near.size(); }
    // Every near end becomes readable at once.
    bool sendToAll(const std::string& bytes) {
        for (auto& fd : far)
            if (write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                return false;
        return true;
    }
};

// Serves `n` descriptors that are all ready when the loop first looks: each source
// reads its byte and removes itself, as a connection's source does at its end.
// Answers the time from the first look until every one was served.
Clock::duration serveBurst(size_t n) {
    RunLoop loop;
    Pairs pairs(n);
    EXPECT_EQ(pairs.size(), n);
    size_t served = 0;
    std::vector<EventSource> sources(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        int fd = pairs.near[i].get();
        sources[i] = loop.addIo(fd, EPOLLIN, [&, i, fd](uint32_t) {
            char c;
            if (read(fd, &c, 1) == 1) ++served;
            sources[i].reset();
        });
    }
    EXPECT_TRUE(pairs.sendToAll("x"));
    auto start = Clock::now();
    EXPECT_TRUE(loop.runUntil([&] { return served == pairs.size(); }, 60s));
    return Clock::now() - start;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

TEST(RunLoopBurst, ReadySocketsAreServedInTimeLinearInTheirNumber) {
    size_t large = std::min(kLargeBurst, pairsAllowed());
    if (large < kSmallestUsefulBurst) GTEST_SKIP() << "descriptor limit too low for a burst";
    size_t small = large / 4;
    // The best of three runs each, so that a moment of load elsewhere counts less.
    auto best = [](size_t n) { return std::min({serveBurst(n), serveBurst(n), serveBurst(n)}); };
    Clock::duration tSmall = best(small);
    Clock::duration tLarge = best(large);
    // Four times the sockets: four times the work when each costs the same, sixteen
    // when every pass of the loop looks at all that are ready.
    double floor = 5.0;  // ms: below that the small burst's time is mostly noise
    EXPECT_LT(ms(tLarge), 8.0 * std::max(ms(tSmall), floor))
        << small << " sockets: " << ms(tSmall) << " ms; " << large << ": " << ms(tLarge) << " ms";
    EXPECT_LT(ms(tLarge), 1500.0) << large << " sockets";
}

TEST(RunLoopBurst, ASignalDuringABurstEndsTheRunPromptly) {
    size_t n = std::min(kLargeBurst, pairsAllowed());
    if (n < kSmallestUsefulBurst) GTEST_SKIP() << "descriptor limit too low for a burst";
    RunLoop loop;
    Pairs pairs(n);
    ASSERT_EQ(pairs.size(), n);
    // Each source takes one byte of many per call, so the burst outlasts the test
    // unless the loop lets the signal through.
    std::vector<EventSource> sources;
    sources.reserve(n);
    size_t calls = 0;
    bool raised = false;
    Clock::time_point raisedAt;
    std::chrono::steady_clock::time_point raisedWall;
    for (auto& fd : pairs.near) {
        int raw = fd.get();
        sources.push_back(loop.addIo(raw, EPOLLIN, [&, raw](uint32_t) {
            char c;
            (void)!read(raw, &c, 1);
            ++calls;
            if (!raised) {
                raised = true;
                raisedAt = Clock::now();
                raisedWall = std::chrono::steady_clock::now();
                pthread_kill(pthread_self(), SIGUSR2);
            }
        }));
    }
    EventSource term = loop.addSignal(SIGUSR2, [&](const signalfd_siginfo&) { loop.stop(7); });
    ASSERT_TRUE(pairs.sendToAll(std::string(64, 'x')));

    // A loop that never lets the signal through is stopped from outside, so that the
    // test fails rather than hangs.
    std::mutex lock;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(lock);
        if (!cv.wait_for(l, 10s, [&] { return finished; })) loop.stop(-1);
    });
    int code = loop.run();
    auto took = Clock::now() - raisedAt;
    auto tookWall = std::chrono::steady_clock::now() - raisedWall;
    {
        std::lock_guard<std::mutex> l(lock);
        finished = true;
    }
    cv.notify_one();
    watchdog.join();

    EXPECT_EQ(code, 7) << "the signal was not handled within 10 s";
    EXPECT_LT(ms(took), 500.0) << "CPU time, after " << calls << " calls";
    double wallMs = std::chrono::duration<double, std::milli>(tookWall).count();
    EXPECT_LT(wallMs, 5000.0);
    // The run ended with the burst still going: most sockets still hold their bytes.
    EXPECT_LT(calls, n * 64 / 2);
}
