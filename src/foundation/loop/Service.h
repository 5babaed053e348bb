// A distributed-objects service: a root object registered under a name, serving one
// protocol on its own bus connection, on a run loop.
//
// Each peer (a unique bus name) that calls is a child connection of the service. The
// first call of a peer has its bus credentials checked and the service's delegate
// asked whether to take it; the verdict, either way, holds until the peer's name
// leaves the bus, so a refused peer costs no further look-up. Afterwards every call
// must carry a token the child's delegate accepts, and every reply carries the
// delegate's token.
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
// A service that loses its bus connection cannot be reached again; the loss is told
// to the disconnect handler, which by default writes it to standard error and stops
// the loop with EXIT_FAILURE, so that the program ends and is restarted.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    void setDisconnectHandler(std::function<void()> handler) { onDisconnect_ = std::move(handler); }
    ConnectionDelegate* delegate() const { return delegate_; }
    const std::string& busName() const { return busName_; }
    const std::string& uniqueName() const { return uniqueName_; }
    sd_bus* bus() const { return bus_.get(); }
    size_t childCount() const { return children_.size(); }

  private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error* error);
    int handle(sd_bus_message* m);
    ChildConnection* childFor(const std::string& peer, std::string& refusal);
    void replyError(sd_bus_message* call, const std::string& name, const std::string& reason,
                    ConnectionDelegate* signer);

    RunLoop& loop_;
    const Protocol& protocol_;
    ConnectionDelegate* delegate_;
    Handler handler_;
    PeerCheck peerCheck_;
    Access access_;
    std::function<void()> onDisconnect_;
    std::string busName_;
    std::string uniqueName_;
    BusPtr bus_;
    SlotPtr objectSlot_;
    SlotPtr ownerSlot_;
    SlotPtr disconnectSlot_;
    std::map<std::string, ChildConnection> children_;
    std::map<std::string, std::string> refused_;  // peer -> reason, until it leaves
};

// The bus connections of the services made on the calling thread, so that a
// blocking call made on that thread can answer them while it waits.
const std::vector<sd_bus*>& servedBusesOfThisThread();

// The credentials of `peer` as the bus daemon knows them.
PeerCredentials peerCredentials(sd_bus* bus, const std::string& peer);

}  // namespace foundation::dobj
