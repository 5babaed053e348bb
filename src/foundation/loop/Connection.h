// A client connection to a distributed-objects service: its own bus connection,
// bound when it is made to the unique name that owns the registered name, so that a
// restarted service is never reached through an old connection.
//
// The connection dies when that owner leaves the bus (or the bus goes away); every
// observer added with addDeathObserver() on the connection's thread then hears of it
// from the run loop, as the object of the death notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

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

    // Sends `selector` with `arguments`, checked against `protocol`. A one-way
    // selector returns nil once the message is written. Throws Exception for a
    // refusal, a time-out, a dead connection, an unauthenticated reply or the
    // service's own exception.
    Value call(const Protocol& protocol, const Selector& selector, const Array& arguments);

    // Stops using the connection; later calls fail as on a dead connection.
    void invalidate();
    bool isValid() const { return valid_; }
    const std::string& owner() const { return owner_; }
    const std::string& busName() const { return busName_; }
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
    Connection(RunLoop& loop, BusPtr bus, std::string busName, std::string owner, Timeouts t,
               ConnectionDelegate* d);
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void die();
    Value readReply(sd_bus_message* reply);

    RunLoop& loop_;
    BusPtr bus_;
    std::string busName_;
    std::string owner_;
    Timeouts timeouts_;
    ConnectionDelegate* delegate_;
    bool valid_ = true;
    SlotPtr ownerSlot_;
    SlotPtr disconnectSlot_;
    std::shared_ptr<Connection*> self_;  // weak handles for notices queued on the loop
};

}  // namespace foundation::dobj
