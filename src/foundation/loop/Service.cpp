/*
 * Serves a protocol's selectors to other processes over an sd-bus connection and decides who may
 * call. A method call enters at onMessage(), and handle() sorts it by sender: a peer in children_
 * goes on to serve(), one in refused_ gets an error, and an unknown one is parked by wait() while
 * the bus daemon is asked for its credentials. settle() takes the answer, records the verdict and
 * sends the parked calls through handle() again. waitingAll_ must equal the number of calls parked
 * in lookups_, so code that adds or removes parked calls has to adjust it too.
 */
#include "foundation/loop/Service.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/RunLoop.h"

namespace foundation::dobj {

namespace {
// Writes the token field of a reply or an error. Without a signer an empty byte array takes its
// place, so the receiver reads the same layout either way.
int appendSignature(sd_bus_message* m, ConnectionDelegate* signer) {
    if (!signer) return sd_bus_message_append_array(m, 'y', nullptr, 0);
    return appendToken(m, signer->authenticationData());
}
}  // namespace

namespace {
// Being thread-local, this ties a Service to one thread: the destructor searches the list of the
// thread it runs on, so a service destroyed on another thread would leave its pointer behind in
// this one.
thread_local std::vector<sd_bus*> tServedBuses;
}

const std::vector<sd_bus*>& servedBusesOfThisThread() {
    return tServedBuses;
}

// Walks the answer's dictionary entry by entry. Groups are optional and stay empty when missing,
// but without a user ID the result is nullopt, which settle() treats as a failed look-up and does
// not remember.
std::optional<PeerCredentials> credentialsFrom(sd_bus_message* reply) {
    if (!reply || sd_bus_message_is_method_error(reply, nullptr)) return std::nullopt;
    PeerCredentials creds;
    bool haveUser = false;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) return std::nullopt;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(reply, 's', &key) < 0 || !key) break;
        if (strcmp(key, "UnixUserID") == 0) {
            uint32_t uid = 0;
            if (sd_bus_message_read(reply, "v", "u", &uid) >= 0) {
                creds.uid = uid;
                haveUser = true;
            }
        } else if (strcmp(key, "UnixGroupIDs") == 0) {
            if (sd_bus_message_enter_container(reply, 'v', "au") > 0) {
                const void* p = nullptr;
                size_t n = 0;
                if (sd_bus_message_read_array(reply, 'u', &p, &n) >= 0 && p) {
                    // The length comes in bytes: n = 12 means three group IDs. The pointer leads
                    // into the message, so the IDs are copied out.
                    const auto* g = static_cast<const uint32_t*>(p);
                    creds.gids.assign(g, g + n / sizeof(uint32_t));
                }
                sd_bus_message_exit_container(reply);
            }
        } else {
            // The value has to be consumed even when its key is of no interest: sd-bus does not
            // leave an entry with unread parts, and the loop could not reach the next one.
            sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
    }
    if (!haveUser) return std::nullopt;
    return creds;
}

// Installs the object and the signal matches before asking for the name, so that a caller who
// finds the name meets a service that can already answer.
Service::Service(RunLoop& loop, std::string_view registeredName, const Protocol& protocol,
                 ConnectionDelegate* delegate, Handler handler, Access access)
    : loop_(loop),
      protocol_(protocol),
      delegate_(delegate),
      handler_(std::move(handler)),
      access_(access) {
    // With Access::Everybody peerCheck_ stays empty and settle() skips the check. The credentials
    // are looked up all the same, and a peer without a readable user ID is not admitted.
    if (access_ == Access::Protected) {
        // A caller running as the service's own user could take the process over
        // anyway; everybody else needs a check that admits them.
        uid_t self = geteuid();
        peerCheck_ = [self](const PeerCredentials& c) { return c.uid == 0 || c.uid == self; };
    }
    auto name = busNameFor(registeredName);
    if (!name)
        throw Exception(errors::kInvalidArgument, "no bus name for " + std::string(registeredName));
    busName_ = *name;
    bus_ = openSystemBus(&loop_);
    reader_ = std::make_unique<BusReader>(loop_, bus_.get());
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &unique) >= 0 && unique) uniqueName_ = unique;

    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object(bus_.get(), &slot, kRootObjectPath, &Service::onMessage, this);
    if (r < 0)
        throw Exception(errors::kConnectionDied, std::string("sd_bus_add_object: ") + strerror(-r));
    objectSlot_.reset(slot);
    // Child connections end when their peer leaves the bus.
    r = sd_bus_match_signal(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &Service::onOwnerChanged,
                            this);
    if (r < 0)
        throw Exception(errors::kConnectionDied,
                        std::string("sd_bus_match_signal: ") + strerror(-r));
    ownerSlot_.reset(slot);
    r = sd_bus_match_signal(bus_.get(), &slot, nullptr, "/org/freedesktop/DBus/Local",
                            "org.freedesktop.DBus.Local", "Disconnected", &Service::onDisconnected,
                            this);
    if (r >= 0) disconnectSlot_.reset(slot);

    // Flags of 0 neither queue for the name nor take it over, so a name owned by another
    // connection gives -EEXIST; -EALREADY means this connection owns it.
    r = sd_bus_request_name(bus_.get(), busName_.c_str(), 0);
    if (r == -EEXIST || r == -EALREADY)
        throw Exception(errors::kInvalidArgument, busName_ + " is registered already");
    if (r < 0)
        throw Exception(errors::kConnectionDied, "cannot own " + busName_ + ": " + strerror(-r));
    // This comes after the steps that throw: a failed constructor runs no destructor, so an entry
    // made earlier would stay in the list and dangle.
    tServedBuses.push_back(bus_.get());
}

Service::~Service() {
    auto& served = tServedBuses;
    served.erase(std::remove(served.begin(), served.end(), bus_.get()), served.end());
    if (bus_) sd_bus_release_name(bus_.get(), busName_.c_str());
}

void Service::post(const std::string& name, const std::string& object, const Dictionary& userInfo) {
    postNotification(bus_.get(), name, object, userInfo);
}

int Service::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<Service*>(userdata)->handle(m);
}

int Service::onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Service*>(userdata);
    // Only the daemon's word counts here. Acting on another sender's signal would forget a peer
    // that is still connected.
    if (!isFromBusDaemon(m)) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // Unique names begin with a colon, and an empty new owner means the name is gone. A well-known
    // name that changes hands fails this test and leaves the maps alone.
    if (name && name[0] == ':' && newOwner && !*newOwner) {
        self->children_.erase(name);
        self->refused_.erase(name);
        auto it = self->lookups_.find(name);
        if (it != self->lookups_.end()) {
            // Its calls can no longer be answered; the look-up is cancelled with them.
            self->waitingAll_ -= it->second.calls.size();
            self->lookups_.erase(it);
        }
    }
    return 0;
}

int Service::onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Service*>(userdata);
    if (!isLocalNotice(m)) return 0;
    // Stopped from the loop, which may outlive this service.
    self->loop_.defer([loop = &self->loop_, name = self->busName_] {
        fprintf(stderr, "%s: lost the bus connection; stopping\n", name.c_str());
        loop->stop(EXIT_FAILURE);
    });
    return 0;
}

// Answers a call with an error, or does nothing when the caller expects no reply. A reply that
// cannot be built is dropped without a report.
void Service::replyError(sd_bus_message* call, const std::string& name, const std::string& reason,
                         ConnectionDelegate* signer) {
    if (!sd_bus_message_get_expect_reply(call)) return;
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(nullptr, nullptr);
    // The error struct only borrows its two strings, so n has to live until
    // sd_bus_message_new_method_error() has copied them into the reply.
    std::string n = errorNameFor(name);
    e.name = n.c_str();
    e.message = reason.c_str();
    if (sd_bus_message_new_method_error(call, &reply, &e) < 0) return;
    MessagePtr hold(reply);
    if (appendSignature(reply, signer) < 0) return;
    // With a null bus, sd-bus sends the message on the bus it was created for.
    sd_bus_send(nullptr, reply, nullptr);
}

// Parks a call under its peer. The first call creates the entry and sends one request to the
// daemon; later ones join the queue. On false this call was not kept, either because a limit was
// reached or because the request could not be sent, and handle() answers it with an error.
bool Service::wait(const std::string& peer, sd_bus_message* m) {
    auto it = lookups_.find(peer);
    if (it == lookups_.end()) {
        // Tested before asking, so that a full queue costs the daemon no request. Once this
        // passes, a new entry is sure to take its first call, because the limit test further down
        // passes too.
        if (waitingAll_ >= kMaxWaitingCallsAll) return false;
        sd_bus_message* ask = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &ask, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetConnectionCredentials") < 0)
            return false;
        MessagePtr hold(ask);
        // The entry is the callback's user data: std::map keeps it in place.
        Lookup& lookup = lookups_[peer];
        lookup.service = this;
        lookup.peer = peer;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_message_append(ask, "s", peer.c_str()) < 0 ||
            sd_bus_call_async(bus_.get(), &slot, ask, &Service::onCredentials, &lookup,
                              kLookupTimeoutUsec) < 0) {
            // An entry without a pending request would never be settled, and the peer's later
            // calls would pile up in it.
            lookups_.erase(peer);
            return false;
        }
        lookup.slot.reset(slot);
        it = lookups_.find(peer);
    }
    Lookup& lookup = it->second;
    // With kMaxWaitingCalls at 1024, a peer's 1025th parked call is turned away while the earlier
    // ones stay queued.
    if (lookup.calls.size() >= kMaxWaitingCalls || waitingAll_ >= kMaxWaitingCallsAll) return false;
    // The extra reference keeps the message alive after the bus callback has returned.
    lookup.calls.emplace_back(sd_bus_message_ref(m));
    ++waitingAll_;
    return true;
}

// Runs for an error or a timeout as well, which sd-bus delivers as an error message and
// credentialsFrom() turns into nullopt. settle() removes the Lookup, so it must not be touched
// afterwards.
int Service::onCredentials(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* lookup = static_cast<Lookup*>(userdata);
    lookup->service->settle(lookup->peer, m);
    return 1;
}

// Ends a look-up: takes the entry out, judges the peer and replays its calls in arrival order. The
// verdict is stored before the replay, because handle() would otherwise find the peer unknown and
// park the calls again.
void Service::settle(const std::string& peerName, sd_bus_message* credentials) {
    std::string peer = peerName;  // the entry holding the name goes here
    std::vector<MessagePtr> calls;
    {
        // sd-bus holds the slot while its callback runs.
        auto node = lookups_.extract(peer);
        calls = std::move(node.mapped().calls);
    }
    waitingAll_ -= calls.size();
    auto creds = credentialsFrom(credentials);
    std::string refusal;
    if (!creds) {
        // Not the peer's fault for all we know (a slow daemon): ask again next time.
        refusal = "the caller's credentials could not be checked";
    } else {
        ChildConnection child;
        child.peer = peer;
        child.credentials = *creds;
        // The credentials come first, so the delegate is not asked about a peer that the check has
        // turned away.
        if (peerCheck_ && !peerCheck_(child.credentials))
            refusal = "the caller's credentials are not accepted";
        else if (delegate_ && !delegate_->shouldMakeNewConnection(*this, child))
            refusal = "the connection was refused";
        if (refusal.empty())
            children_.emplace(peer, std::move(child));
        else
            refused_.emplace(peer, refusal);
    }
    LivenessToken<Service>::Watch alive = alive_.watch();
    for (auto& call : calls) {
        if (!creds) {
            replyError(call.get(), errors::kAuthenticationFailed, refusal, delegate_);
            continue;
        }
        handle(call.get());
        if (!alive) return;  // a handler ended the service
    }
}

// The result steers sd-bus: 0 lets it try other handlers, 1 ends the search because the call was
// served, refused or parked.
int Service::handle(sd_bus_message* m) {
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const char* iface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    const char* sender = sd_bus_message_get_sender(m);
    if (!iface || !member || !sender) return 0;  // left to sd-bus (introspection, peer)
    if (protocol_.interfaceName() != iface) return 0;
    readOn();

    auto child = children_.find(sender);
    if (child != children_.end()) {
        // A handler run from here may destroy the service, so no member may be used after this
        // call.
        serve(m, child->second);
        return 1;
    }
    auto no = refused_.find(sender);
    if (no != refused_.end()) {
        replyError(m, errors::kAuthenticationFailed, no->second, delegate_);
        return 1;
    }
    if (!wait(sender, m))
        replyError(m, errors::kLimitsExceeded,
                   "too many calls while the caller's credentials are checked", delegate_);
    return 1;
}

void Service::readOn() {
    reader_->readOn();
}

// Reads the body in its order on the wire, since a message has a single read position. The token
// is judged before the member is looked up, so a caller whose token is refused gets the same error
// whether or not the selector exists.
ServedCall readServedCall(sd_bus_message* m, const Protocol& protocol, ConnectionDelegate* signer) {
    const char* member = sd_bus_message_get_member(m);
    std::vector<uint8_t> token;
    if (!readToken(m, token))
        throw Exception(errors::kAuthenticationFailed, "the call carries no authentication data");
    if (signer && !signer->authenticate(token.data(), token.size()))
        throw Exception(errors::kAuthenticationFailed,
                        "the call's authentication data were refused");
    ServedCall call;
    call.selector = member ? protocol.findMember(member) : nullptr;
    const Selector* sel = call.selector;
    if (!sel)
        throw Exception(errors::kUnknownSelector,
                        std::string(member ? member : "") + " is not in " + protocol.name());
    if (sel->oneway && sd_bus_message_get_expect_reply(m))
        throw Exception(errors::kInvalidArgument, sel->name + " is one-way and has no reply");
    Array& args = call.arguments;
    if (readArray(m, args) < 0)
        throw Exception(errors::kInvalidArgument, "malformed arguments for " + sel->name);
    // The flag asks about the whole message and not just the current container. Zero means unread
    // parts and a negative value an error; both are refused.
    if (sd_bus_message_at_end(m, true) <= 0)
        throw Exception(errors::kInvalidArgument, "more than the arguments of " + sel->name);
    std::string bad = checkArguments(*sel, args);
    if (!bad.empty()) throw Exception(errors::kInvalidArgument, bad);
    // Indexing sel->arguments needs at least as many declared arguments as given ones, so this may
    // run only once checkArguments() has passed.
    for (size_t i = 0; i < args.size(); ++i)
        args[i] = coerce(sel->arguments[i].type, std::move(args[i]));
    return call;
}

// Takes an admitted call from its body to its reply. One signer, the child's delegate or else the
// service's, checks the call's token and signs the result or the error.
void Service::serve(sd_bus_message* m, const ChildConnection& child) {
    ConnectionDelegate* signer = child.delegate ? child.delegate : delegate_;
    ServedCall served;
    try {
        served = readServedCall(m, protocol_, signer);
    } catch (const Exception& e) {
        replyError(m, e.name(), e.reason(), signer);
        return;
    }
    const Selector* sel = served.selector;
    Array& args = served.arguments;

    // The handler may destroy this service; keep what the reply needs.
    MessagePtr call(sd_bus_message_ref(m));
    ChildConnection caller = child;
    Value result;
    try {
        result = handler_(*sel, args, caller);
    } catch (const Exception& e) {
        replyError(call.get(), e.name(), e.reason(), signer);
        return;
    } catch (const std::exception& e) {
        replyError(call.get(), errors::kServiceException, e.what(), signer);
        return;
    }
    if (sel->oneway || !sd_bus_message_get_expect_reply(call.get())) return;
    // Coerced first and judged afterwards, so a result that only needs converting gets through,
    // while one that still does not fit the declared type becomes an error.
    result = coerce(sel->result, std::move(result));
    if (!accepts(sel->result, result)) {
        replyError(call.get(), errors::kInvalidArgument,
                   sel->name + " may not answer " + kindName(result.kind()), signer);
        return;
    }
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(call.get(), &reply) < 0) return;
    MessagePtr hold(reply);
    // A reply that failed halfway cannot be sent, so the error goes out as a new message and hold
    // drops the unfinished one.
    if (appendSignature(reply, signer) < 0 || appendVariant(reply, result) < 0) {
        replyError(call.get(), errors::kInvalidArgument,
                   "the result of " + sel->name + " cannot be sent", signer);
        return;
    }
    sd_bus_send(nullptr, reply, nullptr);
}

}  // namespace foundation::dobj
