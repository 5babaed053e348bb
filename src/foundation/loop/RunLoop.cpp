#include "foundation/loop/RunLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace foundation {

namespace {

[[noreturn]] void fail(int negErrno, const char* what) {
    throw std::system_error(-negErrno, std::generic_category(), what);
}

// A callback kept alive by shared ownership, so that a source destroyed from inside
// its own callback finishes that call safely.
template <class Fn>
struct CallbackState : std::enable_shared_from_this<CallbackState<Fn>> {
    explicit CallbackState(Fn f) : fn(std::move(f)) {}
    Fn fn;
};

struct SdSource : EventSource::Impl {
    SdSource(sd_event_source* s, std::shared_ptr<void> st) : source(s), state(std::move(st)) {}
    ~SdSource() override { sd_event_source_disable_unref(source); }
    sd_event_source* source;
    std::shared_ptr<void> state;
};

clockid_t clockId(RunLoop::Clock clock) {
    switch (clock) {
        case RunLoop::Clock::Realtime:
            return CLOCK_REALTIME;
        case RunLoop::Clock::Boottime:
            return CLOCK_BOOTTIME;
        case RunLoop::Clock::Monotonic:
            break;
    }
    return CLOCK_MONOTONIC;
}

}  // namespace

EventSource::EventSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventSource::EventSource(EventSource&& other) noexcept = default;
EventSource& EventSource::operator=(EventSource&& other) noexcept {
    if (this != &other) {
        reset();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
EventSource::~EventSource() = default;
void EventSource::reset() {
    impl_.reset();
}

bool EventSource::setIoEvents(uint32_t events) {
    return impl_ && impl_->setIoEvents(events);
}

// The loop's I/O sources: one epoll set, each registration keyed by its slot and the
// slot's generation, so that an event read in a batch for a source removed meanwhile
// (its slot perhaps reused) is dropped rather than delivered to the wrong callback.
struct RunLoop::IoTable {
    using Callback = std::function<void(uint32_t)>;
    // Ready descriptors served per pass: enough that a burst costs few passes, few
    // enough that timers, signals and the bus get their turn soon.
    static constexpr int kBatch = 256;
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Entry {
        Callback callback;  // empty while the slot is free
        uint32_t events = 0;
        uint32_t generation = 0;
        int fd = -1;
        bool removed = false;  // removed by its own callback: freed once that returns
    };

    IoTable() : epoll(epoll_create1(EPOLL_CLOEXEC)) {
        if (!epoll) fail(-errno, "epoll_create1");
    }

    static uint64_t key(uint32_t slot, uint32_t generation) {
        return static_cast<uint64_t>(generation) << 32 | slot;
    }

    uint32_t add(int fd, uint32_t events, Callback callback) {
        if (fd < 0) fail(-EBADF, "addIo");
        uint32_t slot;
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
        } else {
            slot = static_cast<uint32_t>(entries.size());
            entries.emplace_back();
        }
        Entry& e = entries[slot];
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key(slot, e.generation);
        if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            int err = errno;
            freeSlots.push_back(slot);
            fail(-err, "epoll_ctl");
        }
        e.callback = std::move(callback);
        e.events = events;
        e.fd = fd;
        if (static_cast<size_t>(fd) >= slotOfFd.size()) slotOfFd.resize(fd + 1, kNone);
        slotOfFd[fd] = slot;
        return slot;
    }

    bool setEvents(uint32_t slot, uint32_t events) {
        Entry& e = entries[slot];
        if (e.events == events) return true;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key(slot, e.generation);
        if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, e.fd, &ev) != 0) return false;
        e.events = events;
        return true;
    }

    void remove(uint32_t slot) {
        Entry& e = entries[slot];
        // A descriptor closed before its source lets the kernel drop the registration;
        // its number may since belong to another source, whose registration stays.
        if (slotOfFd[e.fd] == slot) {
            epoll_ctl(epoll.get(), EPOLL_CTL_DEL, e.fd, nullptr);
            slotOfFd[e.fd] = kNone;
        }
        ++e.generation;
        if (slot == dispatching) {
            e.removed = true;  // the callback is still running
            return;
        }
        release(slot);
    }

    void release(uint32_t slot) {
        Entry& e = entries[slot];
        Callback old = std::move(e.callback);
        e.callback = nullptr;
        e.removed = false;
        e.fd = -1;
        e.events = 0;
        freeSlots.push_back(slot);
        // Destroyed last: what it captured may own other sources.
    }

    void dispatch(const std::atomic<bool>& stopRequested) {
        epoll_event ready[kBatch];
        int n = epoll_wait(epoll.get(), ready, kBatch, 0);
        for (int i = 0; i < n && !stopRequested; ++i) {
            uint32_t slot = static_cast<uint32_t>(ready[i].data.u64);
            uint32_t generation = static_cast<uint32_t>(ready[i].data.u64 >> 32);
            Entry& e = entries[slot];
            if (e.generation != generation || !e.callback) continue;
            // Events asked for since the batch was read are still delivered; those no
            // longer asked for are not. Errors and hang-ups always are, as epoll does.
            uint32_t revents = ready[i].events & (e.events | EPOLLERR | EPOLLHUP);
            if (revents == 0) continue;
            dispatching = slot;
            e.callback(revents);
            dispatching = kNone;
            if (e.removed) release(slot);
        }
    }

    UniqueFd epoll;
    std::deque<Entry> entries;  // a deque: a callback adding sources never moves itself
    std::vector<uint32_t> freeSlots;
    std::vector<uint32_t> slotOfFd;
    uint32_t dispatching = kNone;
};

namespace {
struct IoHandle : EventSource::Impl {
    IoHandle(std::shared_ptr<RunLoop::IoTable> t, uint32_t s) : table(std::move(t)), slot(s) {}
    ~IoHandle() override { table->remove(slot); }
    bool setIoEvents(uint32_t events) override { return table->setEvents(slot, events); }
    // Shared: a handle may outlive its loop, and removing it must stay safe.
    std::shared_ptr<RunLoop::IoTable> table;
    uint32_t slot;
};
}  // namespace

// Timers of one clock, in (date, order of adding) order, behind one sd-event timer
// armed for the earliest. sd-event alone does not order timers that fall due in the
// same wake-up, and callers rely on date order.
struct RunLoop::TimerQueue : std::enable_shared_from_this<TimerQueue> {
    struct Entry {
        Callback callback;
        Usec interval = 0;
        bool queued = false;
        std::multimap<std::pair<Usec, uint64_t>, std::shared_ptr<Entry>>::iterator pos;
    };
    using Queue = std::multimap<std::pair<Usec, uint64_t>, std::shared_ptr<Entry>>;

    TimerQueue(sd_event* event, clockid_t clock) : clockid(clock) {
        int r = sd_event_add_time(event, &source, clock, 0, 1, &TimerQueue::onTime, this);
        if (r < 0) fail(r, "sd_event_add_time");
        sd_event_source_set_enabled(source, SD_EVENT_OFF);
    }
    ~TimerQueue() { sd_event_source_disable_unref(source); }

    void insert(const std::shared_ptr<Entry>& e, Usec when) {
        e->pos = queue.emplace(std::make_pair(when, ++order), e);
        e->queued = true;
        arm();
    }
    void remove(const std::shared_ptr<Entry>& e) {
        if (!e->queued) return;
        queue.erase(e->pos);
        e->queued = false;
        arm();
    }
    void arm() {
        if (queue.empty()) {
            sd_event_source_set_enabled(source, SD_EVENT_OFF);
            return;
        }
        sd_event_source_set_time(source, queue.begin()->first.first);
        sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    }
    // One timer per dispatch, the earliest, so that a stop() or a removal made by one
    // callback is seen before the next timer fires.
    static int onTime(sd_event_source*, uint64_t, void* userdata) {
        auto self = static_cast<TimerQueue*>(userdata)->shared_from_this();
        Usec now = RunLoop::now(self->clock());
        if (self->queue.empty() || self->queue.begin()->first.first > now) {
            self->arm();
            return 0;
        }
        auto it = self->queue.begin();
        Usec when = it->first.first;
        std::shared_ptr<Entry> e = it->second;
        self->queue.erase(it);
        e->queued = false;
        if (e->interval) {
            // Missed periods are skipped, not fired in a burst.
            Usec next = when + e->interval * ((now - when) / e->interval + 1);
            self->insert(e, next);
        } else {
            self->arm();
        }
        e->callback();
        return 0;
    }
    RunLoop::Clock clock() const {
        if (clockid == CLOCK_REALTIME) return Clock::Realtime;
        if (clockid == CLOCK_BOOTTIME) return Clock::Boottime;
        return Clock::Monotonic;
    }

    clockid_t clockid;
    sd_event_source* source = nullptr;
    Queue queue;
    uint64_t order = 0;
};

namespace {
struct TimerHandle : EventSource::Impl {
    TimerHandle(std::weak_ptr<RunLoop::TimerQueue> q, std::shared_ptr<RunLoop::TimerQueue::Entry> e)
        : queue(std::move(q)), entry(std::move(e)) {}
    ~TimerHandle() override {
        if (auto q = queue.lock()) q->remove(entry);
    }
    std::weak_ptr<RunLoop::TimerQueue> queue;
    std::shared_ptr<RunLoop::TimerQueue::Entry> entry;
};

thread_local struct {
    pid_t pid = 0;
    RunLoop* loop = nullptr;
    std::unique_ptr<RunLoop> owned;
} tCurrent;
}  // namespace

RunLoop::RunLoop() {
    int r = sd_event_new(&event_);
    if (r < 0) fail(r, "sd_event_new");
    try {
        renewDeferSource();
        sd_event_source_set_enabled(deferRaw_, SD_EVENT_OFF);

        sd_event_source* s = nullptr;
        wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeFd_) fail(-errno, "eventfd");
        r = sd_event_add_io(
            event_, &s, wakeFd_.get(), EPOLLIN,
            [](sd_event_source*, int fd, uint32_t, void* self) {
                uint64_t n;
                while (read(fd, &n, sizeof n) > 0) {
                }
                static_cast<RunLoop*>(self)->drainPosted();
                return 0;
            },
            this);
        if (r < 0) fail(r, "sd_event_add_io");
        wakeSource_ = EventSource(std::make_unique<SdSource>(s, nullptr));

        io_ = std::make_shared<IoTable>();
        r = sd_event_add_io(
            event_, &s, io_->epoll.get(), EPOLLIN,
            [](sd_event_source*, int, uint32_t, void* self) {
                auto* loop = static_cast<RunLoop*>(self);
                loop->io_->dispatch(loop->stopRequested_);
                // What the batch deferred runs now rather than a pass later: one
                // exchange of a relayed connection is a read and a deferred write.
                if (!loop->stopRequested_ && !loop->deferred_.empty()) loop->drainDeferred();
                return 0;
            },
            this);
        if (r < 0) fail(r, "sd_event_add_io");
        ioTableSource_ = EventSource(std::make_unique<SdSource>(s, nullptr));
    } catch (...) {
        wakeSource_.reset();
        deferSource_.reset();
        wakeFd_.reset();
        sd_event_unref(event_);
        throw;
    }
}

RunLoop::~RunLoop() {
    ioTableSource_.reset();
    for (auto& q : timerQueues_) q.reset();
    deferSource_.reset();
    wakeSource_.reset();
    wakeFd_.reset();
    sd_event_unref(event_);
}

RunLoop& RunLoop::current() {
    pid_t pid = getpid();
    if (!tCurrent.loop || tCurrent.pid != pid) {
        // A forked child must not touch its parent's loop; it is left as it is.
        (void)tCurrent.owned.release();
        tCurrent.owned = std::make_unique<RunLoop>();
        tCurrent.loop = tCurrent.owned.get();
        tCurrent.pid = pid;
    }
    return *tCurrent.loop;
}

int RunLoop::run() {
    // A stop() that came before run() (say from another thread) is honoured, not lost.
    while (!stopRequested_) {
        int r = sd_event_run(event_, UINT64_MAX);
        if (r < 0) fail(r, "sd_event_run");
    }
    stopRequested_ = false;
    return exitCode_;
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero() || stopRequested_) {
            stopRequested_ = false;
            return false;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        int r = sd_event_run(event_, static_cast<uint64_t>(us));
        if (r < 0) fail(r, "sd_event_run");
    }
    return true;
}

bool RunLoop::runOnce(std::chrono::milliseconds limit) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    int r = sd_event_run(event_, static_cast<uint64_t>(us));
    if (r < 0) fail(r, "sd_event_run");
    return r > 0;
}

void RunLoop::stop(int code) {
    exitCode_ = code;
    stopRequested_ = true;
    uint64_t one = 1;
    // Wakes a loop that waits in another thread; from the loop's own thread the
    // current dispatch ends and run() sees the flag.
    (void)!write(wakeFd_.get(), &one, sizeof one);
}

EventSource RunLoop::addIo(int fd, uint32_t events, std::function<void(uint32_t)> callback) {
    uint32_t slot = io_->add(fd, events, std::move(callback));
    return EventSource(std::make_unique<IoHandle>(io_, slot));
}

RunLoop::TimerQueue& RunLoop::timers(Clock clock) {
    auto& q = timerQueues_[static_cast<int>(clock)];
    if (!q) q = std::make_shared<TimerQueue>(event_, clockId(clock));
    return *q;
}

EventSource RunLoop::addTimerAt(Clock clock, Usec when, Callback callback, Usec interval) {
    TimerQueue& q = timers(clock);
    auto e = std::make_shared<TimerQueue::Entry>();
    e->callback = std::move(callback);
    e->interval = interval;
    q.insert(e, when);
    return EventSource(std::make_unique<TimerHandle>(q.weak_from_this(), e));
}

EventSource RunLoop::addTimer(std::chrono::microseconds delay, Callback callback,
                              std::chrono::microseconds interval) {
    Usec d = delay.count() > 0 ? static_cast<Usec>(delay.count()) : 0;
    Usec i = interval.count() > 0 ? static_cast<Usec>(interval.count()) : 0;
    return addTimerAt(Clock::Monotonic, now(Clock::Monotonic) + d, std::move(callback), i);
}

RunLoop::Usec RunLoop::now(Clock clock) {
    timespec ts{};
    clock_gettime(clockId(clock), &ts);
    return static_cast<Usec>(ts.tv_sec) * 1000000u + static_cast<Usec>(ts.tv_nsec) / 1000u;
}

void RunLoop::defer(Callback callback) {
    deferred_.push_back(std::move(callback));
    sd_event_source_set_enabled(deferRaw_, SD_EVENT_ONESHOT);
}

void RunLoop::renewDeferSource() {
    sd_event_source* s = nullptr;
    int r = sd_event_add_defer(
        event_, &s,
        [](sd_event_source*, void* self) {
            static_cast<RunLoop*>(self)->drainDeferred();
            return 0;
        },
        this);
    if (r < 0) fail(r, "sd_event_add_defer");
    // Replaces (and removes) the one before, also from inside its own dispatch.
    deferSource_ = EventSource(std::make_unique<SdSource>(s, nullptr));
    deferRaw_ = s;
}

void RunLoop::drainDeferred() {
    // Only the calls queued before this dispatch; calls they make wait their turn.
    std::deque<Callback> batch;
    batch.swap(deferred_);
    // Nothing left for the defer source to do until the next defer().
    sd_event_source_set_enabled(deferRaw_, SD_EVENT_OFF);
    for (auto& cb : batch) cb();
    // The calls made a chain (a relay moving a download defers each step of it). sd-event
    // serves the oldest pending source first, and a defer source counts as pending from
    // the moment it was made, however often it ran since: left as it is, it would come
    // first at every pass while the chain lasts, and due timers, accepts and posts would
    // wait for its end. A new one ranks behind the sources that are ready now.
    if (!deferred_.empty()) renewDeferSource();
}

void RunLoop::post(Callback callback) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(postLock_);
        first = posted_.empty();
        posted_.push_back(std::move(callback));
    }
    // A queue that was not empty has its wake-up under way: the loop takes the whole
    // queue after it read the wake-up, so one write per batch is enough. A loop fed
    // from another thread at a high rate (a relay loop's broker answers) saves a
    // system call on each side for every call behind the first.
    if (!first) return;
    uint64_t one = 1;
    (void)!write(wakeFd_.get(), &one, sizeof one);
}

void RunLoop::drainPosted() {
    std::deque<Callback> batch;
    {
        std::lock_guard<std::mutex> lock(postLock_);
        batch.swap(posted_);
    }
    for (auto& cb : batch) cb();
}

EventSource RunLoop::addSignal(int signo, std::function<void(const signalfd_siginfo&)> callback) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (r != 0) fail(-r, "pthread_sigmask");
    using State = CallbackState<std::function<void(const signalfd_siginfo&)>>;
    auto st = std::make_shared<State>(std::move(callback));
    sd_event_source* s = nullptr;
    r = sd_event_add_signal(
        event_, &s, signo,
        [](sd_event_source*, const signalfd_siginfo* si, void* ud) {
            auto keep = static_cast<State*>(ud)->shared_from_this();
            keep->fn(*si);
            return 0;
        },
        st.get());
    if (r < 0) fail(r, "sd_event_add_signal");
    EventSource source(std::make_unique<SdSource>(s, st));
    // Served before any other ready source. Of equal rank, sd-event would serve the
    // deferred calls first at every pass (their source stays pending from its first
    // use on, and older pending sources go first), so a loop kept busy by deferred
    // calls that defer more (a relay moving a download) would hear SIGTERM only once
    // they ran out.
    r = sd_event_source_set_priority(s, SD_EVENT_PRIORITY_IMPORTANT);
    if (r < 0) fail(r, "sd_event_source_set_priority");
    return source;
}

EventSource RunLoop::addChild(pid_t pid, std::function<void(const siginfo_t&)> callback) {
    // sd-event watches children only with SIGCHLD blocked in the watching thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (r != 0) fail(-r, "pthread_sigmask");
    using State = CallbackState<std::function<void(const siginfo_t&)>>;
    auto st = std::make_shared<State>(std::move(callback));
    sd_event_source* s = nullptr;
    r = sd_event_add_child(
        event_, &s, pid, WEXITED,
        [](sd_event_source*, const siginfo_t* si, void* ud) {
            auto keep = static_cast<State*>(ud)->shared_from_this();
            keep->fn(*si);
            return 0;
        },
        st.get());
    if (r < 0) fail(r, "sd_event_add_child");
    return EventSource(std::make_unique<SdSource>(s, st));
}

}  // namespace foundation
