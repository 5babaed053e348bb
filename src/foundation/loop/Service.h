// A distributed-objects service: a root object registered under a name, serving one
// protocol on its own bus connection, on a run loop.
//
// Each peer (a unique bus name) that calls is a child connection of the service. The
// first call of a peer has its bus credentials asked of the bus daemon without
// waiting for them: the loop goes on, and that peer's calls wait, in order, until the
// answer comes (at most kMaxWaitingCalls of them; kMaxWaitingCallsAll over all peers).
// Then the service's delegate is asked whether to take it; the verdict, either way,
// holds until the peer's name leaves the bus, so a refused peer's calls are dropped
// without any look-up. A look-up that fails is not remembered: the waiting calls are
// refused and the next call asks again. Afterwards every call must carry a token the
// child's delegate accepts, and every reply carries the delegate's token.
//
// Reading: once the loop hands the service a message, the service reads on (BusReader,
// up to its kMessages or kUsec) before the loop's other sources get their turn; a
// refused peer's message costs one map look-up, so a flood of them is read through
// quickly and the calls queued behind it are reached soon.
//
// Who may call: a service is protected from the start. Access::Protected takes root
// and the service's own user until setPeerCheck() says otherwise (the system's
// services widen it to their group); a service that serves everybody says so with
// Access::Everybody when it registers.
//
// Message layout: a call's body is (ay token, av arguments) and nothing more; a
// reply's (ay token, v result); an error's (s reason, ay token). A call of a one-way
// selector that asks for a reply, or one with anything after its arguments, is
// answered with errors::kInvalidArgument and not served.
//
// Handlers run from the bus's dispatch, so a handler's blocking call cannot be
// answered by its own service: such a call fails at once with errors::kWouldDeadlock
// (Connection.h).
//
// A service that loses its bus connection cannot be reached again; it writes the loss
// to standard error and stops its loop with EXIT_FAILURE, so that the program ends
// and is restarted.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/LivenessToken.h"
#include "foundation/loop/Bus.h"
#include "foundation/loop/Protocol.h"

namespace foundation::dobj {

struct PeerCredentials {
    uid_t uid = static_cast<uid_t>(-1);
    std::vector<gid_t> gids;  // primary and supplementary, as the bus reports them
};

struct ChildConnection {
    std::string peer;  // the caller's unique bus name
    PeerCredentials credentials;
    ConnectionDelegate* delegate = nullptr;
};

class Service {
  public:
    // Serves `selector` with `arguments`; answers the result (nil for one-way calls).
    // Throwing dobj::Exception sends that bus error; any other exception is sent as
    // errors::kServiceException with its text.
    using Handler = std::function<Value(const Selector& selector, const Array& arguments,
                                        const ChildConnection& caller)>;
    using PeerCheck = std::function<bool(const PeerCredentials&)>;
    enum class Access { Protected, Everybody };

    // Calls held for one peer while its credentials are looked up, and for all peers.
    static constexpr size_t kMaxWaitingCalls = 1024;
    static constexpr size_t kMaxWaitingCallsAll = 8192;
    // How long a credentials look-up may take; its answer queues behind every message
    // the daemon already has for this service.
    static constexpr uint64_t kLookupTimeoutUsec = 10'000'000;

    // Registers `registeredName`. Throws Exception when the name has no bus name, the
    // bus cannot be reached or someone else owns the name already.
    Service(RunLoop& loop, std::string_view registeredName, const Protocol& protocol,
            ConnectionDelegate* delegate, Handler handler, Access access = Access::Protected);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Posts a distributed notification from this service's own connection, so that
    // receivers can check it against the owner of the service's name.
    void post(const std::string& name, const std::string& object = {},
              const Dictionary& userInfo = {});

    // Replaces the check of the callers' credentials (a Protected service only).
    void setPeerCheck(PeerCheck check) {
        if (access_ == Access::Protected) peerCheck_ = std::move(check);
    }
    ConnectionDelegate* delegate() const { return delegate_; }
    const std::string& busName() const { return busName_; }
    const std::string& uniqueName() const { return uniqueName_; }
    sd_bus* bus() const { return bus_.get(); }

  private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onCredentials(sd_bus_message* m, void* userdata, sd_bus_error* error);
    int handle(sd_bus_message* m);
    void serve(sd_bus_message* m, const ChildConnection& child);
    // Holds `m` while its peer's credentials are looked up; false when it cannot.
    bool wait(const std::string& peer, sd_bus_message* m);
    void settle(const std::string& peer, sd_bus_message* credentials);
    void readOn();
    void replyError(sd_bus_message* call, const std::string& name, const std::string& reason,
                    ConnectionDelegate* signer);

    RunLoop& loop_;
    const Protocol& protocol_;
    ConnectionDelegate* delegate_;
    Handler handler_;
    PeerCheck peerCheck_;
    Access access_;
    std::string busName_;
    std::string uniqueName_;
    BusPtr bus_;
    SlotPtr objectSlot_;
    SlotPtr ownerSlot_;
    SlotPtr disconnectSlot_;
    std::map<std::string, ChildConnection> children_;
    std::map<std::string, std::string> refused_;  // peer -> reason, until it leaves
    struct Lookup {
        Service* service = nullptr;
        std::string peer;
        SlotPtr slot;
        std::vector<MessagePtr> calls;  // in arrival order
    };
    std::map<std::string, Lookup> lookups_;  // peers whose credentials are asked for
    size_t waitingAll_ = 0;
    std::unique_ptr<BusReader> reader_;
    LivenessToken<Service> alive_{this};
};

// The bus connections of the services made on the calling thread, so that a
// blocking call made on that thread can answer them while it waits.
const std::vector<sd_bus*>& servedBusesOfThisThread();

// The credentials in the bus daemon's answer to GetConnectionCredentials; nullopt
// for an error or an answer without a user.
std::optional<PeerCredentials> credentialsFrom(sd_bus_message* reply);

// A call as a service reads it before serving it: a token `signer` accepts (any token
// without a signer), a member naming a selector of `protocol`, no reply asked of a
// one-way selector, and arguments the selector takes, with nothing after them. The
// arguments come coerced to the selector's types. Throws the Exception the call is
// answered with.
struct ServedCall {
    const Selector* selector = nullptr;
    Array arguments;
};
ServedCall readServedCall(sd_bus_message* m, const Protocol& protocol, ConnectionDelegate* signer);

}  // namespace foundation::dobj
