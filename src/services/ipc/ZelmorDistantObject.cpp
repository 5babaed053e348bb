/*
 * Sends protocol selectors to one named service, blocking in invoke() or through the run loop in
 * invokeAsync(), over a shared connection that is made on demand and dropped on start and death
 * notices. An asynchronous call passes from submit() to startAttempt(), attemptDone() and
 * complete(), and goes round again after a busy refusal or a failure that is to be retried.
 * invocations_ owns the calls under way, waiting_ only points into it, and orphans_ keeps
 * cancelled calls that still count in inFlight_. Only the process-wide time-out is atomic; the
 * rest has no lock and relies on staying on one thread.
 */
#include "services/ipc/ZelmorDistantObject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/loop/RunLoop.h"
#include "services/ipc/BootTokens.h"
#include "services/log/Logger.h"

using foundation::Array;
using foundation::Value;
using namespace foundation::dobj;

namespace {
constexpr double kDefaultTimeout = 10.0;
constexpr double kRetryTimeout = 60.0;
// Shared by all objects of the process, hence atomic. It is read when a connection is made, so
// raising it does not alter connections that already exist.
std::atomic<double> gTimeoutInterval{kDefaultTimeout};

constexpr const char* kLogIdentity = "Zelmor Distant Object";
constexpr const char* kLogFacility = "com.zelmor.macbastion.libZelmorDistantObject";

// The retry constructor raises the time-out before the designated one runs.
const std::string& raisingTimeout(const std::string& name) {
    // Runs while the arguments of the delegated constructor are evaluated, which is the only place
    // ahead of that constructor's body. The returned reference is to the caller's own string, so
    // nothing temporary is left dangling.
    gTimeoutInterval = kRetryTimeout;
    return name;
}
}  // namespace

double ZelmorDistantObject::timeoutInterval() {
    return gTimeoutInterval.load();
}

// protocol_ stays null, so respondsToSelector() answers false and both invoke forms throw.
ZelmorDistantObject::ZelmorDistantObject() = default;

ZelmorDistantObject::ZelmorDistantObject(const std::string& name, const std::string& protocolName,
                                         const std::string& startUpNotificationName,
                                         bool retryAfterException)
    : ZelmorDistantObject(raisingTimeout(name), protocolName, startUpNotificationName,
                          Form::Current) {
    // Set after the delegated constructor has finished. The time-out is raised whichever value is
    // passed here.
    retryAfterException_ = retryAfterException;
}

ZelmorDistantObject::ZelmorDistantObject(const std::string& name, const std::string& protocolName,
                                         const std::string& startUpNotificationName, Form form)
    : form_(form) {
    protocol_ = Protocol::named(protocolName);
    if (name.empty() || !protocol_) {
        // Cleared for an empty name too, even when the protocol was found, because
        // methodSignatureForSelector() looks at protocol_ alone to tell whether the object is
        // usable.
        protocol_ = nullptr;
        return;  // unset: no logger, no observers
    }
    set_ = true;
    if (form_ == Form::Current) {
        zelmorlogger_open(kLogIdentity, kLogFacility);
        // Remembered so that the destructor closes the logger only if this object opened it; unset
        // and Earlier objects did not.
        loggerOpened_ = true;
    }
    remoteServerName_ = name;
    remoteProtocolString_ = protocolName;
    serverDidStartNotificationName_ = startUpNotificationName;
    persistConnection_ = true;
    if (!startUpNotificationName.empty()) {
        // A failure to observe is logged and swallowed, so the object is still built and can try
        // to connect when it is first used.
        try {
            // Anybody may post on the bus; only the service's owner restarts it.
            startObserver_ = NotificationCenter::current().addObserver(
                startUpNotificationName, [this](const Notification& n) { serverDidStart(n); },
                remoteServerName_);
        } catch (const Exception& e) {
            // Without the bus there is no server to restart either; calls will say so.
            zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "cannot observe %s: %s",
                       startUpNotificationName.c_str(), e.what());
        }
    }
    deathObservation_ =
        Connection::addDeathObserver([this](Connection* c) { connectionDidDieNotification(c); });
}

// One invokeAsync() under way; owned by the object's list.
struct ZelmorDistantObject::Invocation {
    // A plain pointer is enough: the object's destructor clears its lists of invocations before
    // its own members go.
    ZelmorDistantObject* object = nullptr;
    // Valid only while listed is true. Other insertions and removals in a std::list leave it
    // intact.
    std::list<std::shared_ptr<Invocation>>::iterator pos;
    const Selector* selector = nullptr;
    Array arguments;
    ReplyHandler handler;
    int attempt = 0;
    // A non-persistent object gives each invocation a connection of its own, so that
    // tearing it down after the call never cuts another call short.
    std::unique_ptr<Connection> own;
    Connection* used = nullptr;  // the connection of the attempt under way
    Connection::PendingCall call;
    foundation::EventSource pause;  // between attempts
    bool listed = true;             // still in the object's list
    bool counted = false;           // its call is one of the object's calls in flight
    bool queued = false;            // in the object's queue, at queuePos
    std::list<Invocation*>::iterator queuePos;
    foundation::RunLoop::Usec firstSent = 0;  // monotonic; 0 before the first send

    // waiting_ holds raw pointers, so an invocation destroyed while queued must take itself out or
    // sendWaiting() would follow a dangling one.
    ~Invocation() {
        if (queued) object->dequeue(*this);
    }
};

// Withdraws the invocation from the timer, the queue and the list, whichever it is in. Called from
// the handler itself it finds listed already false and only lets go of its reference.
void ZelmorDistantObject::InvocationHandle::cancel() {
    auto inv = invocation_.lock();
    if (inv && inv->listed) {
        ZelmorDistantObject* object = inv->object;
        inv->listed = false;
        inv->handler = nullptr;
        inv->pause.reset();
        object->dequeue(*inv);
        // The bus counts the call until its reply comes: so does the object.
        if (inv->counted) object->orphans_.push_back(inv);
        object->invocations_.erase(inv->pos);
    }
    invocation_.reset();
}

// The order matters. Timer and invocations go first, since their callbacks use this object; the
// observers go before the connection, so that closing it cannot call back into a half-destroyed
// object; the logger closes last.
ZelmorDistantObject::~ZelmorDistantObject() {
    busyPause_.reset();
    invocations_.clear();
    orphans_.clear();
    startObserver_ = {};
    deathObservation_ = {};
    rootProxy_ = nullptr;
    connection_.reset();
    recentException_.reset();
    if (loggerOpened_) zelmorlogger_close();
}

Connection* ZelmorDistantObject::rootProxy() {
    if (rootProxy_) return rootProxy_;
    // A connection without a proxy is one that a failed attempt, or an Earlier-form notice, has
    // given up. It is closed before a new one is made. If connect() then gives null, nothing is
    // cached and the next call tries again.
    if (connection_) {
        connection_->invalidate();
        connection_.reset();
    }
    double timeout = form_ == Form::Earlier ? kDefaultTimeout : gTimeoutInterval.load();
    connection_ = Connection::connect(foundation::RunLoop::current(), remoteServerName_,
                                      {timeout, timeout}, this);
    rootProxy_ = connection_.get();
    return rootProxy_;
}

// The raw pointer is cleared before its owner frees the connection, so rootProxy_ never dangles.
void ZelmorDistantObject::dropProxyAndConnection() {
    rootProxy_ = nullptr;
    connection_.reset();
}

void ZelmorDistantObject::serverDidStart(const Notification&) {
    if (form_ == Form::Earlier)
        rootProxy_ = nullptr;  // the connection stays until the next rootProxy replaces it
    else
        dropProxyAndConnection();
}

void ZelmorDistantObject::connectionDidDieNotification(Connection* connection) {
    // The observer is registered without naming a connection, so deaths of others, such as an
    // invocation's own, are filtered out here. The null test keeps a null argument from matching
    // an empty connection_.
    if (!connection || connection != connection_.get()) return;
    if (form_ == Form::Earlier)
        rootProxy_ = nullptr;
    else
        dropProxyAndConnection();
}

bool ZelmorDistantObject::respondsToSelector(std::string_view selector) const {
    return methodSignatureForSelector(selector) != nullptr;
}

const Selector* ZelmorDistantObject::methodSignatureForSelector(std::string_view selector) const {
    return protocol_ ? protocol_->find(selector) : nullptr;
}

// With retrying on, attempts 1 to 4 are each followed by a 0.5 s sleep and the fifth failure ends
// the loop, so pauses add up to 2 s on top of the time-outs. Unlike in invokeAsync(), a busy
// refusal uses up an attempt.
Value ZelmorDistantObject::invoke(std::string_view selector, const Array& arguments) {
    recentException_.reset();
    const Selector* sel = methodSignatureForSelector(selector);
    if (!sel) throw UnrecognizedSelector(std::string(selector));

    Value result;
    for (int attempt = 1;; ++attempt) {
        try {
            // Inside the try, so a failure to connect counts as a failed attempt just like a
            // failed call.
            Connection* proxy = rootProxy();
            // No one serves the name: the message goes to nobody and answers nil.
            if (proxy) result = proxy->call(*protocol_, *sel, arguments);
            break;
        } catch (const Exception& e) {
            result = Value();
            if (!attemptFailed(e, attempt, rootProxy_)) break;
            std::this_thread::sleep_for(std::chrono::duration<double>(kDelayBetweenAttempts));
        }
    }
    // Done after success and failure alike. A failure may have cleared rootProxy_ alone, so
    // connection_ is tested by itself.
    if (!persistConnection_ && form_ == Form::Current) {
        if (connection_) connection_->invalidate();
        dropProxyAndConnection();
    }
    return result;
}

// Shared by both invoke forms. The used pointer is compared but never dereferenced, because its
// connection may already have been freed.
bool ZelmorDistantObject::attemptFailed(const Exception& e, int attempt, Connection* used) {
    if (form_ == Form::Earlier) {
        zelmor_process_log(ZELMOR_LEVEL_NOTICE,
                           "An exception was encountered while messaging the server: %s",
                           e.name().c_str());
    } else {
        std::string text = "An exception was encountered while messaging the server: " + e.name() +
                           ". Retrying: " + std::to_string(attempt) + " attempt(s)";
        zelmor_secure_log(kLogIdentity, "%s", text.c_str());
    }
    // Only the proxy the attempt went through: another may have replaced it meanwhile.
    // A busy bus says nothing about the connection, which the other calls still use.
    if (used && rootProxy_ == used && !isBusyRefusal(e.name())) rootProxy_ = nullptr;
    const bool retrying = form_ == Form::Current && retryAfterException_;
    // Attempt 4 gives 4 < 5 and is retried; attempt 5 is not, and only then is the exception
    // recorded.
    if (retrying && attempt < kNumberOfAttemptsToInvoke) return true;
    recentException_ = e;
    return false;
}

ZelmorDistantObject::InvocationHandle ZelmorDistantObject::invokeAsync(std::string_view selector,
                                                                       const Array& arguments,
                                                                       ReplyHandler handler) {
    recentException_.reset();
    const Selector* sel = methodSignatureForSelector(selector);
    if (!sel) throw UnrecognizedSelector(std::string(selector));
    auto inv = std::make_shared<Invocation>();
    inv->object = this;
    inv->selector = sel;
    inv->arguments = arguments;
    inv->handler = std::move(handler);
    // The position must be stored before submit(), because sendWaiting() uses it to get from a
    // queued raw pointer back to the shared one. The list holds the lasting reference; the
    // handle's is weak.
    inv->pos = invocations_.insert(invocations_.end(), inv);
    submit(inv, false);
    return InvocationHandle(inv);
}

bool ZelmorDistantObject::isBusyRefusal(const std::string& name) {
    return name == SD_BUS_ERROR_LIMITS_EXCEEDED || name == errors::kLimitsExceeded;
}

void ZelmorDistantObject::submit(const std::shared_ptr<Invocation>& inv, bool atHead) {
    // One-way calls wait for no reply; a connection of the call's own counts only it.
    const bool limited = !inv->selector->oneway && (persistConnection_ || form_ == Form::Earlier);
    // A newcomer also waits when there is room but others are queued, so that it cannot overtake
    // them. A call put at the head skips that test, yet still respects the pause and the window.
    if (limited && (busyPause_ || inFlight_ >= window_ || (!atHead && !waiting_.empty()))) {
        enqueue(inv, atHead);
        return;
    }
    startAttempt(inv);
}

void ZelmorDistantObject::enqueue(const std::shared_ptr<Invocation>& inv, bool atHead) {
    if (inv->queued) return;
    inv->queuePos = waiting_.insert(atHead ? waiting_.begin() : waiting_.end(), inv.get());
    inv->queued = true;
}

void ZelmorDistantObject::dequeue(Invocation& inv) {
    if (!inv.queued) return;
    waiting_.erase(inv.queuePos);
    inv.queued = false;
}

// The counted flag makes this harmless to repeat: inFlight_ goes down once per counted call.
void ZelmorDistantObject::callEnded(Invocation& inv) {
    if (!inv.counted) return;
    inv.counted = false;
    --inFlight_;
}

void ZelmorDistantObject::sendWaiting() {
    if (busyPause_) return;
    // An attempt that fails at once, or finds no server, leaves inFlight_ unchanged, and the loop
    // moves on to the next call. Each pass removes one entry, so it ends.
    while (!waiting_.empty() && inFlight_ < window_) {
        Invocation* next = waiting_.front();
        dequeue(*next);
        std::shared_ptr<Invocation> inv = *next->pos;  // a queued invocation is listed
        startAttempt(inv);
    }
}

bool ZelmorDistantObject::requeueBusy(const std::shared_ptr<Invocation>& inv, const Exception& e,
                                      bool counted) {
    const double timeout = form_ == Form::Earlier ? kDefaultTimeout : gTimeoutInterval.load();
    const auto now = foundation::RunLoop::now(foundation::RunLoop::Clock::Monotonic);
    // Past the time-out, false makes attemptDone() treat the refusal as an ordinary failure. The
    // factor converts seconds to microseconds: 10 s is 10000000.
    if (inv->firstSent && now - inv->firstSent >= static_cast<uint64_t>(timeout * 1e6))
        return false;
    // The bus took as many as are still in flight: no more go until one of them ends.
    if (counted && inFlight_ < window_) {
        // The refused call has already left inFlight_. If 64 were sent and the bus took 40, 24
        // refusals in a row bring the window from 63 down to 40. The floor of 1 keeps the queue
        // from stopping for good.
        window_ = std::max<size_t>(1, inFlight_);
        answeredSinceGrowth_ = 0;
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG,
                   "%s refused a call to %s as busy; at most %zu calls in flight from now on",
                   e.name().c_str(), remoteServerName_.c_str(), window_);
    }
    --inv->attempt;  // a refusal is no attempt
    inv->used = nullptr;
    enqueue(inv, true);
    // With calls still in flight, the end of one of them restarts the queue; the timer is needed
    // only when no such event will come.
    if (inFlight_ == 0 && !busyPause_)
        busyPause_ = foundation::RunLoop::current().addTimer(kBusyRetryDelay, [this] {
            // Must come first, since sendWaiting() returns at once while busyPause_ is set.
            busyPause_.reset();
            sendWaiting();
        });
    return true;
}

void ZelmorDistantObject::startAttempt(const std::shared_ptr<Invocation>& inv) {
    ++inv->attempt;
    // The callbacks hold weak references, so they do nothing for a call that is finished or whose
    // object is gone. The lock is taken before this is used.
    std::weak_ptr<Invocation> weak = inv;
    try {
        Connection* proxy = nullptr;
        if (persistConnection_ || form_ == Form::Earlier) {
            proxy = rootProxy();
        } else {
            double timeout = gTimeoutInterval.load();
            inv->own = Connection::connect(foundation::RunLoop::current(), remoteServerName_,
                                           {timeout, timeout}, this);
            proxy = inv->own.get();
        }
        inv->used = proxy;
        // Kept across retries, so the limit on busy refusals runs from the first send and not from
        // the latest.
        if (proxy && !inv->firstSent)
            inv->firstSent = foundation::RunLoop::now(foundation::RunLoop::Clock::Monotonic);
        if (!proxy) {
            // No one serves the name: nil, no exception, as invoke() answers.
            foundation::RunLoop::current().defer([this, weak] {
                if (auto i = weak.lock()) complete(i, {});
            });
            return;
        }
        inv->call =
            proxy->callAsync(*protocol_, *inv->selector, inv->arguments, [this, weak](Reply reply) {
                if (auto i = weak.lock()) attemptDone(i, std::move(reply));
            });
        // Counted only after callAsync() has returned, so an exception leaves inFlight_ alone. The
        // comparison leaves out calls on a connection of their own.
        if (!inv->selector->oneway && proxy == connection_.get()) {
            inv->counted = true;
            ++inFlight_;
        }
    } catch (const Exception& e) {
        // Deferred so that the handler cannot run inside invokeAsync(), and with e copied because
        // the caught exception ends with this block.
        foundation::RunLoop::current().defer([this, weak, e] {
            if (auto i = weak.lock()) attemptDone(i, {Value(), e});
        });
    }
}

void ZelmorDistantObject::attemptDone(const std::shared_ptr<Invocation>& inv, Reply reply) {
    // Saved first, because callEnded() clears the flag and the window logic below still needs it.
    const bool counted = inv->counted;
    callEnded(*inv);
    if (!inv->listed) {  // cancelled while its call was in flight
        orphans_.remove(inv);
        sendWaiting();
        return;
    }
    if (reply.exception && isBusyRefusal(reply.exception->name())) {
        inv->own.reset();
        if (requeueBusy(inv, *reply.exception, counted)) {
            sendWaiting();
            return;
        }
    } else if (counted && !reply.exception && window_ < kMaxCallsInFlight &&
               ++answeredSinceGrowth_ >= window_) {
        // One more per round of answers: a bus that refused at a lower limit is not
        // pressed again at once.
        answeredSinceGrowth_ = 0;
        // From a window of 40, 40 clean answers make it 41, then 41 more make it 42. At 64 the
        // growth stops.
        ++window_;
    }
    // The place just freed is filled before the handler runs, so a slow handler does not hold up
    // the queue.
    sendWaiting();
    if (reply.exception) {
        Connection* used = inv->used;
        inv->used = nullptr;
        inv->own.reset();
        if (attemptFailed(*reply.exception, inv->attempt, used)) {
            std::weak_ptr<Invocation> weak = inv;
            inv->pause = foundation::RunLoop::current().addTimer(
                std::chrono::microseconds(static_cast<int64_t>(kDelayBetweenAttempts * 1e6)),
                [this, weak] {
                    if (auto i = weak.lock()) {
                        i->pause.reset();
                        // Goes to the head since its turn had already come, but still waits if the
                        // window is full.
                        submit(i, true);
                    }
                });
            return;
        }
    }
    complete(inv, std::move(reply));
}

// The invocation is unlisted and its own connection closed before the handler runs. The handler
// can therefore start new calls, and as it is the last step nothing of the object is used after
// it.
void ZelmorDistantObject::complete(const std::shared_ptr<Invocation>& inv, Reply reply) {
    auto keep = inv;  // the list held the last reference
    keep->listed = false;
    invocations_.erase(keep->pos);
    if (inv->own) inv->own->invalidate();
    inv->own.reset();
    ReplyHandler handler = std::move(inv->handler);
    if (handler) handler(std::move(reply));
}

// Declines every child connection: this end only makes connections.
bool ZelmorDistantObject::shouldMakeNewConnection(Service&, ChildConnection&) {
    return false;
}

Token ZelmorDistantObject::authenticationData() {
    return formSystemToken(profileTables(), systemBootTime());
}

// The two ends present different tokens: this one sends the system token and expects the client
// token. Both are formed anew on each call from the same tables and boot time.
bool ZelmorDistantObject::authenticate(const uint8_t* data, size_t size) {
    return sameToken(data, size, formClientToken(profileTables(), systemBootTime()));
}
