// A client connection to a distributed-objects service: its own bus connection,
// bound when it is made to the unique name that owns the registered name, so that a
// restarted service is never reached through an old connection.
//
// The connection dies when that owner leaves the bus (or the bus goes away); every
// observer added with addDeathObserver() on the connection's thread then hears of it
// from the run loop, as the object of the death notice.
//
// Threads: a connection, its calls and its handlers belong to the thread whose run
// loop it was made on.
//
// Two ways to call. call() blocks the calling thread until the reply, the reply
// time-out or the connection's death; while it waits it answers the calling thread's
// own services (so a thread may call a service it serves) and runs nothing else of
// its loop. A handler cannot wait for its own service, whose dispatch it is running:
// such a call fails at once with errors::kWouldDeadlock.
// callAsync() returns at once and hands the outcome to a handler on the loop;
// a daemon's loop uses it so that a slow service never stalls its other work. Both
// make the same checks: the protocol on the way out and back, the tokens of the call
// and of the reply, the same time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/LivenessToken.h"
#include "foundation/loop/Bus.h"
#include "foundation/loop/Protocol.h"

namespace foundation {
class RunLoop;
}

namespace foundation::dobj {

class Connection {
  public:
    struct Timeouts {
        double reply = 10.0;    // seconds a call waits for its reply
        double request = 10.0;  // seconds the name lookup at connect time may take
    };

    // Connects to the owner of `registeredName`; answers nullptr when no one owns it
    // (nothing is started to find one) or the name has no bus name. Throws Exception
    // when the bus cannot be reached or does not answer.
    static std::unique_ptr<Connection> connect(RunLoop& loop, std::string_view registeredName,
                                               Timeouts timeouts, ConnectionDelegate* delegate);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `selector` with `arguments`, checked against `protocol`, and BLOCKS until
    // the answer (at most the reply time-out). A one-way selector returns nil once the
    // message is written. Throws Exception for a refusal, a time-out, a dead
    // connection, an unauthenticated reply, a call a handler makes to its own service
    // (errors::kWouldDeadlock) or the service's own exception.
    Value call(const Protocol& protocol, const Selector& selector, const Array& arguments);

    // The outcome of an asynchronous call: the result, or the exception call() would
    // have thrown (then `value` is nil).
    struct Reply {
        Value value;
        std::optional<Exception> exception;
    };
    using ReplyHandler = std::function<void(Reply)>;

    // A call under way. Destroying the handle (or cancel()) cancels the call: its
    // handler never runs afterwards. Move-only; an empty handle owns nothing.
    struct AsyncCall;
    class [[nodiscard]] PendingCall {
      public:
        PendingCall() = default;
        explicit PendingCall(std::shared_ptr<AsyncCall> call) : call_(std::move(call)) {}
        PendingCall(PendingCall&&) noexcept = default;
        PendingCall& operator=(PendingCall&&) noexcept = default;
        ~PendingCall() = default;
        void cancel() { call_.reset(); }
        // Whether the handler is still to run.
        bool pending() const;

      private:
        std::shared_ptr<AsyncCall> call_;
    };

    // Sends like call() but returns at once. `handler` runs exactly once, later, from
    // the connection's run loop (never from inside callAsync, never from inside the
    // bus's own dispatch, so it may destroy this connection), with the result or the
    // exception: the same checks and the same reply time-out as call(). A one-way
    // selector answers nil once the message is written. When the connection is
    // destroyed first, the handler gets errors::kConnectionDied. Nothing runs once
    // the returned handle is gone: keep it for as long as the answer is wanted.
    PendingCall callAsync(const Protocol& protocol, const Selector& selector,
                          const Array& arguments, ReplyHandler handler);

    // Stops using the connection; later calls fail as on a dead connection.
    void invalidate();
    bool isValid() const { return valid_; }
    const std::string& owner() const { return owner_; }
    // This connection's own unique bus name (where its replies and signals go).
    std::string uniqueName() const;
    const std::string& busName() const { return busName_; }
    // The bus connection itself: a round trip to the bus daemon on it comes back only
    // after the daemon has routed (or refused) everything this connection sent before.
    sd_bus* bus() const { return bus_.get(); }
    const Timeouts& timeouts() const { return timeouts_; }
    ConnectionDelegate* delegate() const { return delegate_; }
    void setDelegate(ConnectionDelegate* d) { delegate_ = d; }

    // How many connections this process has made; tests tell reuse from reconnection.
    static uint64_t connectionsMade();

    // Death notices for connections of the calling thread. The handle ends the
    // observation when destroyed.
    using DeathObserver = std::function<void(Connection*)>;
    class Observation {
      public:
        Observation() = default;
        explicit Observation(std::list<std::shared_ptr<DeathObserver>>::iterator it)
            : it_(it), set_(true) {}
        Observation(Observation&& o) noexcept : it_(o.it_), set_(o.set_) { o.set_ = false; }
        Observation& operator=(Observation&& o) noexcept;
        ~Observation();

      private:
        std::list<std::shared_ptr<DeathObserver>>::iterator it_;
        bool set_ = false;
    };
    static Observation addDeathObserver(DeathObserver observer);

  private:
    // The fuzz target of the reply reader (fuzz/foundation) makes a connection on a bus
    // of its own and hands it replies it built, with no bus daemon in between.
    friend struct ConnectionProbe;
    Connection(RunLoop& loop, BusPtr bus, std::string busName, std::string owner, Timeouts t,
               ConnectionDelegate* d);
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void die();
    // Waits for this bus or a service of this thread; answers how many were served.
    int waitServing();
    MessagePtr newCall(const Protocol& protocol, const Selector& selector, const Array& arguments);
    Value readReply(sd_bus_message* reply);
    // The checked result of `selector` from its reply; throws as call() does.
    Value finish(const Selector& selector, sd_bus_message* reply);
    static int onAsyncReply(sd_bus_message* m, void* userdata, sd_bus_error* error);

    RunLoop& loop_;
    BusPtr bus_;
    std::unique_ptr<BusReader> reader_;  // replies behind a reply are read in its turn
    std::string busName_;
    std::string owner_;
    Timeouts timeouts_;
    ConnectionDelegate* delegate_;
    bool valid_ = true;
    SlotPtr ownerSlot_;
    SlotPtr disconnectSlot_;
    LivenessToken<Connection> self_;  // for notices queued on the loop
    std::list<AsyncCall*> calls_;     // asynchronous calls under way, owned by handles
};

}  // namespace foundation::dobj
