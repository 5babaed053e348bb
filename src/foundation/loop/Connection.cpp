/*
 * Lets a thread call a registered service over a bus connection of its own and notice when that
 * service goes away. connect() resolves the name to the owner's unique name, and messages are
 * addressed to that owner from then on. call() and callAsync() both build their message in
 * newCall() and judge the answer in finish() and readReply(); call() waits in a small loop of its
 * own, while callAsync() delivers through the RunLoop. die() marks the connection dead once and
 * tells the thread's death observers from the loop, so they may destroy it. Destroying a
 * connection ends its open asynchronous calls with an exception.
 */
#include "foundation/loop/Connection.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"

namespace foundation::dobj {

namespace {
std::atomic<uint64_t> gConnectionsMade{0};

using ObserverList = std::list<std::shared_ptr<Connection::DeathObserver>>;
// Each thread has its own list, so an observer hears only of connections whose loop runs on the
// thread that added it. Entries are shared pointers so that the copy die() walks sees an observer
// cleared in the meantime.
thread_local ObserverList tDeathObservers;

// Zero or less becomes 1 µs, because sd-bus takes a time-out of 0 as a request for its default.
// 0.25 s gives 250,000.
uint64_t toUsec(double seconds) {
    return seconds <= 0 ? 1 : static_cast<uint64_t>(seconds * 1e6);
}

// What a failure that did not come from the service itself means to the caller.
Exception localFailure(const char* name, const char* message) {
    std::string n = name ? name : "";
    std::string why = message ? message : n;
    if (n == SD_BUS_ERROR_TIMEOUT) return Exception(errors::kTimeout, why);
    // This one name covers both a peer that stayed silent and one that left the bus before
    // answering; only the text tells them apart. It matters because readReply() kills the
    // connection for kConnectionDied and keeps it after a time-out.
    if (n == SD_BUS_ERROR_NO_REPLY)
        return Exception(why.find("disconnected") != std::string::npos ? errors::kConnectionDied
                                                                       : errors::kTimeout,
                         why);
    if (n == SD_BUS_ERROR_SERVICE_UNKNOWN || n == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
        n == SD_BUS_ERROR_UNKNOWN_OBJECT || n == SD_BUS_ERROR_DISCONNECTED || n.empty())
        return Exception(errors::kConnectionDied, why);
    return Exception(n, why);
}
}  // namespace

// One asynchronous call: owned by its PendingCall handle, listed by its connection
// while that lives.
struct Connection::AsyncCall : std::enable_shared_from_this<AsyncCall> {
    RunLoop* loop = nullptr;
    Connection* connection = nullptr;  // null once the connection is gone
    // The call's place in the connection's calls_, valid only while `connection` is set.
    std::list<AsyncCall*>::iterator pos;
    Selector selector;
    ReplyHandler handler;  // empty once delivered
    SlotPtr slot;

    ~AsyncCall() { detach(); }
    // The slot goes first, so that sd-bus cannot call onAsyncReply once `connection` is null. A
    // second call finds both empty and does nothing.
    void detach() {
        slot.reset();
        if (connection) connection->calls_.erase(pos);
        connection = nullptr;
    }
    // Hands `reply` to the handler from the loop, unless the handle goes first.
    void deliver(Reply reply) {
        // Only a weak reference waits in the loop, so dropping the PendingCall cancels the
        // delivery. If two deliveries are queued, such as a reply and the closing of the
        // connection, the first to run takes the handler and the other finds it empty.
        std::weak_ptr<AsyncCall> weak = weak_from_this();
        loop->defer([weak, reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (!self || !self->handler) return;
            // The handler is moved out and the call detached before it runs, since it may destroy
            // its own PendingCall or the connection. Nothing of either is used afterwards.
            ReplyHandler h = std::move(self->handler);
            self->handler = nullptr;
            self->detach();
            h(std::move(reply));
        });
    }
};

// Stays true after the reply has arrived, until the loop has started the handler.
bool Connection::PendingCall::pending() const {
    return call_ && call_->handler;
}

Connection::Observation& Connection::Observation::operator=(Observation&& o) noexcept {
    if (this != &o) {
        this->~Observation();
        it_ = o.it_;
        set_ = o.set_;
        o.set_ = false;
    }
    return *this;
}

// Has to run on the thread that added the observer, because the iterator belongs to that thread's
// list. A handle whose registration was moved away has set_ false and removes nothing.
Connection::Observation::~Observation() {
    if (!set_) return;
    **it_ = nullptr;  // a notice already on its way skips this observer
    tDeathObservers.erase(it_);
    set_ = false;
}

Connection::Observation Connection::addDeathObserver(DeathObserver observer) {
    tDeathObservers.push_back(std::make_shared<DeathObserver>(std::move(observer)));
    // Iterators of a std::list survive the adding and erasing of other entries, so the handle can
    // keep this one for as long as it lives.
    return Observation(std::prev(tDeathObservers.end()));
}

uint64_t Connection::connectionsMade() {
    return gConnectionsMade.load();
}

// Answers null when the name cannot be a bus name, has no owner, or changes its owner during the
// set-up; failures of the bus itself throw Exception.
std::unique_ptr<Connection> Connection::connect(RunLoop& loop, std::string_view registeredName,
                                                Timeouts timeouts, ConnectionDelegate* delegate) {
    auto name = busNameFor(registeredName);
    if (!name) return nullptr;
    BusPtr bus = openSystemBus(&loop);
    // A request time-out of 10 s is cut to 3 s here, one of 0.5 s stays 500,000 µs.
    const uint64_t lookup = std::min(toUsec(timeouts.request), kConnectTimeoutUsec);
    auto owner = nameOwner(bus.get(), *name, lookup);
    if (!owner) return nullptr;
    std::unique_ptr<Connection> c(
        new Connection(loop, std::move(bus), *name, *owner, timeouts, delegate));

    // The match watches the owner's unique name, not the registered one. The daemon does not give
    // a unique name out again, so its disappearance means that this very service process has left
    // the bus.
    std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        *owner + "'";
    sd_bus_slot* slot = nullptr;
    int r =
        sd_bus_add_match(c->bus_.get(), &slot, rule.c_str(), &Connection::onOwnerChanged, c.get());
    if (r < 0)
        throw Exception(errors::kConnectionDied, std::string("sd_bus_add_match: ") + strerror(-r));
    c->ownerSlot_.reset(slot);
    // When the link to the daemon itself breaks, no NameOwnerChanged can arrive any more; sd-bus
    // then makes up this local signal instead.
    r = sd_bus_match_signal(c->bus_.get(), &slot, nullptr, "/org/freedesktop/DBus/Local",
                            "org.freedesktop.DBus.Local", "Disconnected",
                            &Connection::onDisconnected, c.get());
    if (r >= 0) c->disconnectSlot_.reset(slot);
    // The owner may have left before the match was in place.
    auto now = nameOwner(c->bus_.get(), *name, lookup);
    // Had the name passed from ":1.7" to ":1.9" in between, the match would watch a peer that is
    // already gone and no death notice would ever come.
    if (!now || *now != *owner) return nullptr;
    return c;
}

// The BusReader is given bus_ and not the parameter, which is empty after the move.
Connection::Connection(RunLoop& loop, BusPtr bus, std::string busName, std::string owner,
                       Timeouts t, ConnectionDelegate* d)
    : loop_(loop),
      bus_(std::move(bus)),
      reader_(std::make_unique<BusReader>(loop, bus_.get())),
      busName_(std::move(busName)),
      owner_(std::move(owner)),
      timeouts_(t),
      delegate_(d),
      self_(this) {
    ++gConnectionsMade;
}

Connection::~Connection() {
    self_.end();  // a death notice under way stops here
    // Calls under way end as on a dead connection, from the loop.
    while (!calls_.empty()) {
        // detach() takes the call off the list, which is what lets the loop end. The object
        // outlives this, as its PendingCall owns it, and deliver() needs only the RunLoop, not the
        // connection.
        AsyncCall* c = calls_.front();
        c->detach();
        if (c->handler)
            c->deliver({Value(), Exception(errors::kConnectionDied,
                                           "the connection to " + busName_ + " was closed")});
    }
    ownerSlot_.reset();
    disconnectSlot_.reset();
}

std::string Connection::uniqueName() const {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &unique) < 0 || !unique) return {};
    return unique;
}

// Makes later calls fail in newCall() without telling the observers. As die() returns early on an
// invalid connection, they are not told afterwards either.
void Connection::invalidate() {
    valid_ = false;
}

int Connection::onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Connection*>(userdata);
    if (!isFromBusDaemon(m)) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // An empty new owner means the name has vanished: (":1.42", ":1.42", "") ends a connection
    // whose owner is ":1.42".
    if (name && self->owner_ == name && newOwner && !*newOwner) self->die();
    return 0;
}

int Connection::onDisconnected(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (!isLocalNotice(m)) return 0;
    static_cast<Connection*>(userdata)->die();
    return 0;
}

void Connection::die() {
    // Several failures may be noticed for one death, such as a send error and then the owner's
    // signal; only the first gets past this line, so observers are told once.
    if (!valid_) return;
    valid_ = false;
    // Observers hear of it from the loop, never from inside this bus's dispatch, so
    // that they may destroy the connection.
    loop_.defer([self = self_.watch()] {
        // The walk goes over a copy because an observer may add or remove observers. One added
        // during the walk is not called; one removed has been set to null and is skipped.
        ObserverList copy = tDeathObservers;
        // An observer may destroy the connection; the rest then hear nothing of it.
        for (auto& o : copy)
            if (Connection* connection = self.get(); connection && *o) (*o)(connection);
    });
}

// The body is the token as "ay" followed by the arguments as "av". Problems with the arguments and
// a dead connection throw here, before anything is sent.
MessagePtr Connection::newCall(const Protocol& protocol, const Selector& selector,
                               const Array& arguments) {
    std::string bad = checkArguments(selector, arguments);
    if (!bad.empty()) throw Exception(errors::kInvalidArgument, bad);
    if (!valid_)
        throw Exception(errors::kConnectionDied, "the connection to " + busName_ + " is dead");

    sd_bus_message* raw = nullptr;
    std::string member = memberForSelector(selector.name);
    // Addressed to the unique name, so a service that has since taken over the registered name is
    // not sent calls meant for its predecessor.
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, owner_.c_str(), kRootObjectPath,
                                           protocol.interfaceName().c_str(), member.c_str());
    if (r < 0) throw Exception(errors::kConnectionDied, strerror(-r));
    MessagePtr msg(raw);
    Token token{};
    if (delegate_) token = delegate_->authenticationData();
    // Without a delegate an empty byte array takes the token's place, which keeps the arguments
    // second in the body.
    r = delegate_ ? appendToken(msg.get(), token)
                  : sd_bus_message_append_array(msg.get(), 'y', nullptr, 0);
    if (r >= 0) {
        Array args;
        args.reserve(arguments.size());
        for (size_t i = 0; i < arguments.size(); ++i)
            args.push_back(coerce(selector.arguments[i].type, arguments[i]));
        // The token's array is closed by now, so the count of open containers starts at 0: the
        // argument array is level 1 and each argument's variant level 2.
        r = appendArray(msg.get(), args);
    }
    if (r < 0)
        throw Exception(errors::kInvalidArgument,
                        "the arguments of " + selector.name + " cannot be sent");
    if (selector.oneway) sd_bus_message_set_expect_reply(msg.get(), 0);
    return msg;
}

// Blocks until the reply, a failure or the time-out. A one-way call returns a nil Value once the
// message has been written out.
Value Connection::call(const Protocol& protocol, const Selector& selector, const Array& arguments) {
    MessagePtr msg = newCall(protocol, selector, arguments);
    int r = 0;
    if (selector.oneway) {
        r = sd_bus_send(bus_.get(), msg.get(), nullptr);
        // Sending may only queue the message, and nothing here processes the bus afterwards, so it
        // is flushed at once.
        if (r >= 0) r = sd_bus_flush(bus_.get());
        if (r < 0) {
            die();
            throw Exception(errors::kConnectionDied, strerror(-r));
        }
        return Value();
    }

    // A handler of the service called runs inside that service's dispatch, which
    // cannot be entered again before the handler returns: the reply could never come.
    for (sd_bus* served : servedBusesOfThisThread()) {
        const char* unique = nullptr;
        // A served bus has a current message only while one of its handlers runs, so a service of
        // this thread that is idle may be called and is served by waitServing().
        if (sd_bus_get_current_message(served) && sd_bus_get_unique_name(served, &unique) >= 0 &&
            unique && owner_ == unique)
            throw Exception(errors::kWouldDeadlock,
                            selector.name + " called on " + busName_ +
                                " from inside a handler of that same service");
    }

    struct Pending {
        bool done = false;
        MessagePtr reply;
    } pending;
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_async(
        bus_.get(), &slot, msg.get(),
        [](sd_bus_message* reply, void* ud, sd_bus_error*) {
            auto* p = static_cast<Pending*>(ud);
            // sd-bus keeps the reply only for the time of the callback, so a reference is taken
            // for finish() to read it later.
            p->reply.reset(sd_bus_message_ref(reply));
            p->done = true;
            return 1;
        },
        &pending, toUsec(timeouts_.reply));
    if (r < 0) {
        die();
        throw Exception(errors::kConnectionDied, strerror(-r));
    }
    // Declared after `pending` and therefore destroyed before it: when the loop throws, the
    // callback is cancelled before the structure it writes to is gone.
    SlotPtr hold(slot);
    // The wait drives this connection's own bus and the services of this thread (a
    // thread may call a service it serves), nothing else of the loop, so a call may be
    // made from inside any run-loop callout.
    while (!pending.done) {
        // The loop needs no deadline of its own. When the reply's time-out passes, sd-bus hands
        // the callback an error message it made itself, which sets `done` like a real reply.
        r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0) {
            die();
            throw Exception(errors::kConnectionDied, strerror(-r));
        }
        if (r > 0) continue;
        r = waitServing();
        if (r < 0 && r != -EINTR) {
            die();
            throw Exception(errors::kConnectionDied, strerror(-r));
        }
    }
    return finish(selector, pending.reply.get());
}

// Answers a positive number when a served bus had work, 0 after a poll that ended normally, or
// -errno. In the first two cases call() simply processes its own bus again.
int Connection::waitServing() {
    std::vector<pollfd> fds;
    std::vector<sd_bus*> buses{bus_.get()};
    for (sd_bus* served : servedBusesOfThisThread()) {
        // A service whose handler is making this call cannot be entered again.
        if (sd_bus_get_current_message(served)) continue;
        int r = sd_bus_process(served, nullptr);
        if (r > 0) return r;  // served something; look at our reply again
        if (r == 0) buses.push_back(served);
    }
    uint64_t until = UINT64_MAX;
    for (sd_bus* b : buses) {
        // Asked anew on each wait, as the events wanted depend on whether output is still queued.
        int fd = sd_bus_get_fd(b), events = sd_bus_get_events(b);
        if (fd < 0 || events < 0) {
            // Only a failure of the connection's own bus ends the call; a served bus that cannot
            // be polled is left out of this wait.
            if (b == bus_.get()) return fd < 0 ? fd : events;
            continue;
        }
        fds.push_back({fd, static_cast<short>(events), 0});
        uint64_t t = UINT64_MAX;
        if (sd_bus_get_timeout(b, &t) >= 0) until = std::min(until, t);
    }
    int ms = -1;
    if (until != UINT64_MAX) {
        uint64_t now = RunLoop::now(RunLoop::Clock::Monotonic);
        // sd-bus gives its time-outs as points on the monotonic clock. The rest is rounded up to
        // whole milliseconds: 1,500 µs become 2 ms, since 1 ms would wake too early and poll again
        // for nothing. The upper bound keeps the number within an int.
        ms = until <= now
                 ? 0
                 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 1000000));
    }
    int r = poll(fds.data(), fds.size(), ms);
    return r < 0 ? -errno : 0;
}

// Conversion comes before the check, so an answer is refused only if it does not fit the declared
// result even after coerce().
Value Connection::finish(const Selector& selector, sd_bus_message* reply) {
    Value result = coerce(selector.result, readReply(reply));
    if (!accepts(selector.result, result))
        throw Exception(errors::kInvalidArgument,
                        selector.name + " may not answer " + kindName(result.kind()));
    return result;
}

// Exceptions raised while building or sending the call do not reach the caller; they go to the
// handler as a Reply. Success and failure alike are delivered from the loop, so the handler does
// not run before this function returns.
Connection::PendingCall Connection::callAsync(const Protocol& protocol, const Selector& selector,
                                              const Array& arguments, ReplyHandler handler) {
    auto call = std::make_shared<AsyncCall>();
    call->loop = &loop_;
    call->selector = selector;
    call->handler = std::move(handler);
    call->connection = this;
    // Listed before anything is sent, so that the connection's destructor finds the call and can
    // end it.
    call->pos = calls_.insert(calls_.end(), call.get());
    try {
        MessagePtr msg = newCall(protocol, selector, arguments);
        int r = 0;
        if (selector.oneway) {
            r = sd_bus_send(bus_.get(), msg.get(), nullptr);
            if (r >= 0) r = sd_bus_flush(bus_.get());
        } else {
            sd_bus_slot* slot = nullptr;
            // sd-bus gets a plain pointer to the call. It stays valid because the call owns the
            // slot, and destroying the call drops the slot and the callback with it.
            r = sd_bus_call_async(bus_.get(), &slot, msg.get(), &Connection::onAsyncReply,
                                  call.get(), toUsec(timeouts_.reply));
            if (r >= 0) call->slot.reset(slot);
        }
        if (r < 0) {
            die();
            // Caught just below, so a send failure takes the same way to the handler as refused
            // arguments.
            throw Exception(errors::kConnectionDied, strerror(-r));
        }
        // No reply will come for a one-way call; the handler gets an empty one to show that the
        // message was sent.
        if (selector.oneway) call->deliver({});
    } catch (const Exception& e) {
        call->deliver({Value(), e});
    }
    return PendingCall(std::move(call));
}

int Connection::onAsyncReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<AsyncCall*>(userdata);
    // `connection` is set here, as detach() would have dropped the slot that leads to this
    // callback. More replies may be queued behind this one, and the reader takes them in one
    // batch.
    call->connection->reader_->readOn();
    Reply reply;
    try {
        // A failure found here may mark the connection dead, but die() only defers its notices, so
        // the connection still exists when finish() returns or throws.
        reply.value = call->connection->finish(call->selector, m);
    } catch (const Exception& e) {
        reply.exception = e;
    }
    call->deliver(std::move(reply));
    return 1;
}

Value Connection::readReply(sd_bus_message* reply) {
    const char* sender = sd_bus_message_get_sender(reply);
    // Errors made by the daemon or by sd-bus itself carry no token, so the sender decides which
    // rules apply below.
    bool fromPeer = sender && owner_ == sender;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        std::string name = e && e->name ? e->name : "";
        std::string reason = e && e->message ? e->message : "";
        if (!fromPeer) {
            Exception ex = localFailure(e ? e->name : nullptr, e ? e->message : nullptr);
            // A time-out leaves the connection usable; an error that means the service is out of
            // reach ends it for later calls too.
            if (ex.name() == errors::kConnectionDied) die();
            throw ex;
        }
        std::vector<uint8_t> token;
        // The body of an error is its text and then the token. sd-bus has already read the text to
        // fill in the error, so reading starts again from the front and steps over it.
        sd_bus_message_rewind(reply, true);
        bool ok = sd_bus_message_skip(reply, "s") >= 0 && readToken(reply, token);
        if (delegate_ && (!ok || !delegate_->authenticate(token.data(), token.size())))
            throw Exception(errors::kAuthenticationFailed,
                            "the error reply's authentication data were refused");
        throw Exception(name, reason);
    }
    if (!fromPeer)
        throw Exception(errors::kAuthenticationFailed, "a reply from an unexpected sender");
    std::vector<uint8_t> token;
    // The token has to be present even when no delegate judges it, because the value stands behind
    // it in the body. An error reply is less strict: without a delegate, a missing token is
    // accepted there.
    if (!readToken(reply, token) ||
        (delegate_ && !delegate_->authenticate(token.data(), token.size())))
        throw Exception(errors::kAuthenticationFailed,
                        "the reply's authentication data were refused");
    Value result;
    if (readVariant(reply, result) < 0)
        throw Exception(errors::kInvalidArgument, "a malformed reply");
    return result;
}

}  // namespace foundation::dobj
