// A thread's run loop, on sd-event.
//
// I/O sources share one epoll set of the loop's own, which sd-event watches as a single
// source: one pass of the loop serves a batch of ready descriptors (sd-event alone
// serves one per pass and asks the kernel about every ready descriptor again before
// the next, so a burst of thousands would cost time growing with its square). A stop()
// made by a callback is seen before the next descriptor of the batch is served.
//
// Every source is an EventSource handle: destroying the handle removes the source
// from the loop, also from inside the source's own callback. Timers of one clock
// fire in date order (equal dates in the order they were added); deferred calls run
// in FIFO order after the callout that made them, and calls that keep deferring more
// let due timers, ready descriptors and posts have their turn within a few passes;
// post() may be called from any thread and wakes the loop. Everything else belongs to
// the loop's own thread.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/core/UniqueFd.h"

typedef struct sd_event sd_event;
typedef struct sd_event_source sd_event_source;

namespace foundation {

class RunLoop;

// The handle of one source on a loop. Move-only; an empty handle owns nothing.
class EventSource {
  public:
    EventSource() = default;
    EventSource(EventSource&& other) noexcept;
    EventSource& operator=(EventSource&& other) noexcept;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    ~EventSource();

    explicit operator bool() const { return impl_ != nullptr; }
    // Removes the source now; the handle becomes empty.
    void reset();
    // For an I/O source: the events it waits for from now on (EPOLLOUT only while
    // there is something to write, say). False for other sources or on failure.
    bool setIoEvents(uint32_t events);

    // What a source kind keeps alive; its destructor removes the source.
    struct Impl {
        virtual ~Impl() = default;
        virtual bool setIoEvents(uint32_t) { return false; }
    };
    explicit EventSource(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

class RunLoop {
  public:
    enum class Clock { Monotonic, Realtime, Boottime };
    using Usec = uint64_t;
    using Callback = std::function<void()>;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's own loop, made on first use and kept for the thread's life.
    // A forked child gets a loop of its own, never its parent's.
    static RunLoop& current();

    sd_event* event() const { return event_; }

    // Runs until stop(); answers the code given to stop(). A stop() made while the
    // loop was not running ends the next run at once.
    int run();
    // Runs until `done` answers true (checked after each dispatch), stop() or the time
    // is up; answers whether `done` became true.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Dispatches at most one source (for I/O: one batch of ready descriptors), waiting
    // up to `limit`; false on timeout.
    bool runOnce(std::chrono::milliseconds limit);
    // Ends run() after the current callout. Thread-safe.
    void stop(int code = 0);

    // I/O: `events` are EPOLLIN/EPOLLOUT/... (level-triggered); the callback receives
    // the ready events. One source per descriptor.
    EventSource addIo(int fd, uint32_t events, std::function<void(uint32_t)> callback);

    // One-shot timer at an absolute date of `clock` (microseconds of that clock; for
    // Realtime, since the Unix epoch), or repeating every `interval` from that date.
    EventSource addTimerAt(Clock clock, Usec when, Callback callback, Usec interval = 0);
    // One-shot or repeating timer `delay` from now on the monotonic clock.
    EventSource addTimer(std::chrono::microseconds delay, Callback callback,
                         std::chrono::microseconds interval = {});
    static Usec now(Clock clock);

    // "Perform after delay 0": runs after the current callout, in FIFO order.
    void defer(Callback callback);

    // From any thread: runs `callback` on this loop's thread, in FIFO order.
    void post(Callback callback);

    // Blocks `signo` in the calling thread (which must be the loop's) and reports
    // each delivery. Threads started later inherit the mask; threads that already
    // run must block the signal themselves or the default action may take them.
    // A delivered signal is served at the next pass, before any other ready source
    // and before deferred calls, however many of them keep coming.
    EventSource addSignal(int signo, std::function<void(const signalfd_siginfo&)> callback);

    // Reports the exit (or death) of the child `pid`; the child is reaped.
    EventSource addChild(pid_t pid, std::function<void(const siginfo_t&)> callback);

    struct TimerQueue;
    struct IoTable;

  private:
    void drainDeferred();
    // A new defer source in place of the old one, enabled.
    void renewDeferSource();
    void drainPosted();
    TimerQueue& timers(Clock clock);

    sd_event* event_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> exitCode_{0};
    std::deque<Callback> deferred_;
    EventSource deferSource_;
    sd_event_source* deferRaw_ = nullptr;  // owned by deferSource_
    std::mutex postLock_;
    std::deque<Callback> posted_;
    UniqueFd wakeFd_;
    EventSource wakeSource_;
    std::shared_ptr<TimerQueue> timerQueues_[3];
    std::shared_ptr<IoTable> io_;
    EventSource ioTableSource_;
};

}  // namespace foundation
