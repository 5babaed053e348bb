// The client base of every distributed-objects service the system talks to.
//
// An instance stands for one registered service and one protocol. invoke() sends a
// protocol selector to a lazily made root proxy (a connection bound to the service's
// current owner), checked against the protocol; a failed call never throws to the
// caller: its exception is left in recentException() and the call answers nil.
// A selector outside the protocol throws UnrecognizedSelector, as it would for any
// object that does not know the message.
//
// The proxy is dropped when the service posts its start notification (a notice of
// that name from anybody but the owner of the service's name is ignored), when the
// connection dies and after each failed attempt; with retrying on (the retry
// constructor) a call is tried 5 times, 0.5 s apart, and only the fifth failure is
// recorded. Making one retrying object raises the reply and request time-out of all
// later connections of the process from 10 s to 60 s.
//
// Form::Earlier is the form the auto-update daemon carries: no retry, no
// persistConnection switch, no logger, 10 s time-outs, drops only the proxy on a
// start notification or a death, and logs failures with the plain process log call.
//
// invoke() BLOCKS the calling thread for the whole call, retries and pauses included
// (up to the reply time-out per attempt); invokeAsync() is the form for a daemon's
// loop: the same rules, carried out on the run loop without blocking it.
//
// A busy bus is not a failed call. The bus daemon lets one connection wait for a
// bounded number of replies (dbus-daemon's max_replies_per_connection, 128 on the
// system bus) and refuses any call past it with LimitsExceeded; a service refuses
// calls it cannot hold yet the same way. invokeAsync() therefore keeps at most
// kMaxCallsInFlight calls on the shared connection waiting for their replies and
// queues the rest in order (callsWaiting()). A call refused as busy is neither a
// failed attempt nor a reason to drop the proxy (which would end every other call in
// flight): it goes back to the head of the queue, the number of calls in flight is
// lowered to what the bus took (the bus's limit cannot be asked for; it is learnt
// this way), and it is sent again when a call in flight ends, or after
// kBusyRetryDelay when none is. Each round of replies raises the number again by
// one, up to kMaxCallsInFlight. A call still refused as busy once its reply time-out
// has passed since it was first sent fails with that refusal. A cancelled call counts
// as in flight until its reply (or its time-out) comes: the bus counts it until then.
//
// An instance belongs to the thread that made it and uses that thread's run loop.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/core/Value.h"
#include "foundation/loop/Connection.h"
#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/Protocol.h"
#include "foundation/loop/RunLoop.h"

class UnrecognizedSelector : public std::invalid_argument {
  public:
    explicit UnrecognizedSelector(const std::string& selector)
        : std::invalid_argument("unrecognized selector " + selector) {}
};

class ZelmorDistantObject : public foundation::dobj::ConnectionDelegate {
  public:
    enum class Form { Current, Earlier };

    static constexpr int kNumberOfAttemptsToInvoke = 5;
    static constexpr double kDelayBetweenAttempts = 0.5;
    // Half of what the system bus lets a connection wait for.
    static constexpr size_t kMaxCallsInFlight = 64;
    static constexpr std::chrono::milliseconds kBusyRetryDelay{10};

    // Designated: an unset object (every selector unrecognized) when `name` is empty
    // or no protocol of that name is known to the process.
    ZelmorDistantObject(const std::string& name, const std::string& protocolName,
                        const std::string& startUpNotificationName, Form form = Form::Current);
    // The retry form; sets the process-wide time-out to 60 s first.
    ZelmorDistantObject(const std::string& name, const std::string& protocolName,
                        const std::string& startUpNotificationName, bool retryAfterException);
    // An unset object.
    ZelmorDistantObject();
    ~ZelmorDistantObject() override;
    ZelmorDistantObject(const ZelmorDistantObject&) = delete;
    ZelmorDistantObject& operator=(const ZelmorDistantObject&) = delete;

    // Sends `selector` with `arguments`; see above.
    foundation::Value invoke(std::string_view selector, const foundation::Array& arguments = {});

    using Reply = foundation::dobj::Connection::Reply;
    using ReplyHandler = foundation::dobj::Connection::ReplyHandler;
    struct Invocation;
    // What invokeAsync() answers: lets the caller cancel that one invocation. Dropping
    // the handle cancels nothing.
    class InvocationHandle {
      public:
        InvocationHandle() = default;
        explicit InvocationHandle(std::weak_ptr<Invocation> i) : invocation_(std::move(i)) {}
        // The handler will not run (when it has not run already).
        void cancel();
        bool pending() const { return !invocation_.expired(); }

      private:
        std::weak_ptr<Invocation> invocation_;
    };
    // Sends `selector` with `arguments` without waiting, by the rules of invoke():
    // the same connection reuse, proxy drops, retries (0.5 s apart, on a timer),
    // log lines and persistConnection. Connecting to the service is still made at
    // once (it asks the bus daemon only). `handler` runs exactly once, from this
    // thread's run loop and never from inside invokeAsync, with the result, or with
    // the exception of the last failed attempt (which recentException() then also
    // holds, as after invoke()); no one serving the name gives nil and no exception.
    // Destroying this object cancels its invocations: their handlers never run.
    // A selector outside the protocol throws UnrecognizedSelector at once.
    InvocationHandle invokeAsync(std::string_view selector, const foundation::Array& arguments,
                                 ReplyHandler handler);

    bool respondsToSelector(std::string_view selector) const;
    const foundation::dobj::Selector* methodSignatureForSelector(std::string_view selector) const;

    // The cached proxy, connecting when there is none; nullptr when no one owns the
    // service's name. Throws foundation::dobj::Exception when the bus fails.
    foundation::dobj::Connection* rootProxy();
    void setRootProxy(foundation::dobj::Connection* proxy) { rootProxy_ = proxy; }

    virtual void serverDidStart(const foundation::dobj::Notification& notification);
    void connectionDidDieNotification(foundation::dobj::Connection* connection);

    // Client end of connection authentication.
    bool shouldMakeNewConnection(foundation::dobj::Service& parent,
                                 foundation::dobj::ChildConnection& child) override;
    foundation::dobj::Token authenticationData() override;
    bool authenticate(const uint8_t* data, size_t size) override;

    const std::string& protocolName() const { return remoteProtocolString_; }
    const std::string& remoteServerName() const { return remoteServerName_; }
    const std::string& serverDidStartNotificationName() const {
        return serverDidStartNotificationName_;
    }
    foundation::dobj::Connection* connection() const { return connection_.get(); }
    const std::optional<foundation::dobj::Exception>& recentException() const {
        return recentException_;
    }
    void setRecentException(std::optional<foundation::dobj::Exception> e) {
        recentException_ = std::move(e);
    }
    bool shouldPersistConnection() const { return persistConnection_; }
    void setPersistConnection(bool persist) { persistConnection_ = persist; }
    bool retryAfterException() const { return retryAfterException_; }
    Form form() const { return form_; }

    // The reply and request time-out given to each new connection, in seconds.
    static double timeoutInterval();

    // Asynchronous calls waiting for their reply, and those queued behind them.
    size_t callsInFlight() const { return inFlight_; }
    size_t callsWaiting() const { return waiting_.size(); }
    // Whether a refusal named `name` says the bus or the service is busy.
    static bool isBusyRefusal(const std::string& name);

  private:
    void dropProxyAndConnection();
    // Logs a failed attempt and drops the proxy made on `used`; answers whether to try
    // again.
    bool attemptFailed(const foundation::dobj::Exception& e, int attempt,
                       foundation::dobj::Connection* used);
    void startAttempt(const std::shared_ptr<Invocation>& inv);
    void attemptDone(const std::shared_ptr<Invocation>& inv, Reply reply);
    void complete(const std::shared_ptr<Invocation>& inv, Reply reply);
    // The queue: an invocation waits there for a place among the calls in flight.
    void enqueue(const std::shared_ptr<Invocation>& inv, bool atHead);
    void dequeue(Invocation& inv);
    // The call of `inv` no longer waits for its reply.
    void callEnded(Invocation& inv);
    // Sends queued calls while there is room, except during the busy pause.
    void sendWaiting();
    // The bus refused the call of `inv` as busy: answers whether it was queued again
    // (and arms the busy pause when nothing in flight will make room).
    bool requeueBusy(const std::shared_ptr<Invocation>& inv, const foundation::dobj::Exception& e,
                     bool counted);
    // Starts `inv` now, or queues it (at the head: its turn came before) when no more
    // calls may be in flight.
    void submit(const std::shared_ptr<Invocation>& inv, bool atHead);

    Form form_ = Form::Current;
    bool set_ = false;
    bool loggerOpened_ = false;
    const foundation::dobj::Protocol* protocol_ = nullptr;
    std::string remoteServerName_;
    std::string remoteProtocolString_;
    std::string serverDidStartNotificationName_;
    std::unique_ptr<foundation::dobj::Connection> connection_;
    foundation::dobj::Connection* rootProxy_ = nullptr;  // on connection_, when set
    std::optional<foundation::dobj::Exception> recentException_;
    bool persistConnection_ = false;
    bool retryAfterException_ = false;
    foundation::dobj::NotificationCenter::Observer startObserver_;
    foundation::dobj::Connection::Observation deathObservation_;
    // Calls on the shared connection waiting for their reply, cancelled ones included,
    // and how many may (see above).
    size_t inFlight_ = 0;
    size_t window_ = kMaxCallsInFlight;
    size_t answeredSinceGrowth_ = 0;
    std::list<Invocation*> waiting_;     // queued, in order; owned by invocations_
    foundation::EventSource busyPause_;  // nothing in flight, the bus busy
    // Cancelled invocations whose call still waits for its reply.
    std::list<std::shared_ptr<Invocation>> orphans_;
    std::list<std::shared_ptr<Invocation>> invocations_;  // under way
};
