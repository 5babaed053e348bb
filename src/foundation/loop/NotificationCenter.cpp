/*
 * Posts notices as signals on the system bus and delivers matching ones to callbacks. An observer
 * is a heap state shared by up to two bus matches: one for the notices, one for owner changes that
 * keep the accepted senders current. An arriving signal is judged by its sender first, then its
 * body is read under a byte budget, then the callback runs. An observer that restricts senders
 * must follow owner changes before it asks for the present owners. The bus matches hold plain
 * pointers to the state, so the returned handle owns both.
 */
#include "foundation/loop/NotificationCenter.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "foundation/loop/RunLoop.h"

namespace foundation::dobj {

namespace {
// In microseconds, so 5 seconds. It bounds each question to the bus daemon by itself: an observer
// that asks about several names may wait longer in total.
constexpr uint64_t kLookupTimeoutUsec = 5'000'000;

// Whose notices an observer takes.
enum class From { Anybody, OwnerOf, OwnersUnder };

struct ObserverState : std::enable_shared_from_this<ObserverState> {
    NotificationCenter::Callback callback;
    std::weak_ptr<BusReader> reader;
    From from = From::Anybody;
    std::string owner;                          // OwnerOf: unique name of the owner, if any
    std::map<std::string, std::string> owners;  // OwnersUnder: bus name -> unique owner

    // Whether `sender` may post to this observer; fills in what it owns for OwnersUnder.
    bool takes(Notification& n) const {
        // Needs only `n.sender`, so it can run before the body is read.
        switch (from) {
            case From::Anybody:
                return true;
            case From::OwnerOf:
                // Without the empty test, a notice with no sender would equal the empty `owner` of
                // a name nobody owns and be accepted.
                return !n.sender.empty() && n.sender == owner;
            case From::OwnersUnder:
                // One connection may own several names, so the search goes on after a hit. The
                // map's order is what makes `senderNames` sorted.
                for (const auto& [name, unique] : owners)
                    if (unique == n.sender) n.senderNames.push_back(name);
                return !n.senderNames.empty();
        }
        // Reached only by a value outside the enumeration.
        return false;
    }
};

int onOwnerChange(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // What is stored here decides whose notices are accepted, and any peer can address a
    // look-alike signal to this connection, so only the daemon's own word counts.
    if (!isFromBusDaemon(m)) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || !name) return 0;
    auto* state = static_cast<ObserverState*>(userdata);
    std::string now = newOwner ? newOwner : "";
    // Only the two owner-following kinds of observer register this handler, so whatever is not
    // OwnerOf is OwnersUnder. An empty new owner means the name was given up: OwnerOf then stores
    // "", which matches no sender.
    if (state->from == From::OwnerOf) {
        state->owner = now;
    } else if (now.empty()) {
        state->owners.erase(name);
    } else {
        state->owners[name] = now;
    }
    // Zero lets sd-bus offer the same signal to other matches, as several observers may follow one
    // name.
    return 0;
}

// A value inside a match rule. The two match-rule parsers (the daemon's and
// sd-bus's) escape differently, so names that would need escaping are refused.
std::string quoted(const std::string& s) {
    if (s.find_first_of("'\\") != std::string::npos)
        throw Exception(errors::kInvalidArgument, "a notification name may not hold ' or \\");
    return "'" + s + "'";
}

// The rule for NameOwnerChanged signals of the bus daemon, narrowed by `arg0`.
std::string ownerChangeRule(const std::string& arg0) {
    return "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
           "interface='org.freedesktop.DBus',member='NameOwnerChanged'," +
           arg0;
}

SlotPtr addMatch(sd_bus* bus, const std::string& rule, sd_bus_message_handler_t handler,
                 void* userdata, const char* errorName, const std::string& what) {
    // sd-bus reports failure as a negative errno, hence `-r`. `userdata` is not owned by the slot:
    // the caller keeps it alive until the slot is released.
    sd_bus_slot* raw = nullptr;
    int r = sd_bus_add_match(bus, &raw, rule.c_str(), handler, userdata);
    if (r < 0) throw Exception(errorName, what + ": " + strerror(-r));
    return SlotPtr(raw);
}

// Reads one text of the notice's body into `out`, charging `budget`.
bool readText(sd_bus_message* m, std::string& out, size_t& budget) {
    const char* s = nullptr;
    if (sd_bus_message_read_basic(m, 's', &s) < 0 || !s) return false;
    // The length is charged before anything is copied, and a text that exactly uses up the budget
    // still passes: with 10 left, a text of 10 leaves 0 and one of 11 fails with `out` untouched.
    size_t n = strlen(s);
    if (n > budget) return false;
    budget -= n;
    out.assign(s, n);
    return true;
}

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // The callback may destroy its own Observer; this reference keeps the state, and the callback
    // being run, alive until the return.
    auto keep = static_cast<ObserverState*>(userdata)->shared_from_this();
    if (auto reader = keep->reader.lock()) reader->readOn();
    Notification n;
    const char* sender = sd_bus_message_get_sender(m);
    n.sender = sender ? sender : "";
    // Who posted it is known from the header; a stranger's notice stops here, unread.
    if (!keep->takes(n)) return 0;
    // The name matched the observer's rule (argument 0).
    if (readNotification(m, n)) keep->callback(n);
    return 0;
}

bool inNamespace(const std::string& name, const std::string& ns) {
    // The character after the prefix must be a dot: for "org.ab" (6 characters), "org.ab.c" has
    // '.' at index 6 and belongs, "org.abc" has 'c' there and does not.
    return name.compare(0, ns.size(), ns) == 0 &&
           (name.size() == ns.size() || name[ns.size()] == '.');
}

thread_local struct {
    pid_t pid = 0;
    std::unique_ptr<NotificationCenter> center;
} tCenter;
}  // namespace

NotificationCenter::NotificationCenter(RunLoop& loop)
    : bus_(openSystemBus(&loop)), reader_(std::make_shared<BusReader>(loop, bus_.get())) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &unique) >= 0 && unique) uniqueName_ = unique;
}

NotificationCenter& NotificationCenter::current() {
    pid_t pid = getpid();
    // The pid is compared first, so a forked child never touches the inherited bus, not even to
    // ask whether it is open.
    if (tCenter.center && tCenter.pid == pid && sd_bus_is_open(tCenter.center->bus_.get()) <= 0)
        tCenter.center.reset();  // the bus went away; the next centre finds the new one
    // After the reset above, the release below gives up nothing; in a forked child it abandons the
    // inherited centre without running its destructor.
    if (!tCenter.center || tCenter.pid != pid) {
        // A forked child never uses its parent's bus connection.
        (void)tCenter.center.release();
        tCenter.center = std::make_unique<NotificationCenter>(RunLoop::current());
        // Recorded only once the centre exists. If its constructor throws, `center` stays empty
        // and the next call tries again.
        tCenter.pid = pid;
    }
    // A later call may replace the centre, so callers should ask again rather than keep the
    // reference.
    return *tCenter.center;
}

bool readNotification(sd_bus_message* m, Notification& n) {
    // One bound for the whole body; the first value past it ends the reading.
    size_t budget = NotificationCenter::kMaxUserInfoBytes;
    if (!readText(m, n.name, budget) || !readText(m, n.object, budget)) return false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
    for (;;) {
        // Negative is a malformed body, zero the end of the array; an empty dictionary therefore
        // ends on the first turn and is accepted.
        int r = sd_bus_message_enter_container(m, 'e', "sv");
        if (r < 0) return false;
        if (r == 0) break;
        std::string key;
        Value v;
        if (!readText(m, key, budget) || readVariant(m, v, budget) < 0) return false;
        // A repeated key keeps its last value, though every occurrence was charged to the budget.
        n.userInfo[key] = std::move(v);
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return true;
}

void NotificationCenter::post(const std::string& name, const std::string& object,
                              const Dictionary& userInfo) {
    postNotification(bus_.get(), name, object, userInfo);
}

void postNotification(sd_bus* bus, const std::string& name, const std::string& object,
                      const Dictionary& userInfo) {
    using C = NotificationCenter;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, C::kPath, C::kInterface, C::kMember);
    if (r < 0) throw Exception(errors::kConnectionDied, strerror(-r));
    MessagePtr m(raw);
    r = sd_bus_message_append(m.get(), "ss", name.c_str(), object.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "{sv}");
    // `r` carries the first failure through the remaining steps, so one test after the loop covers
    // the whole body.
    for (auto it = userInfo.begin(); r >= 0 && it != userInfo.end(); ++it) {
        r = sd_bus_message_open_container(m.get(), 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m.get(), 's', it->first.c_str());
        if (r >= 0) r = appendVariant(m.get(), it->second, 2);
        if (r >= 0) r = sd_bus_message_close_container(m.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(m.get());
    if (r < 0)
        throw Exception(errors::kInvalidArgument, "notification " + name + " cannot be sent");
    r = sd_bus_send(bus, m.get(), nullptr);
    // Sending may only queue the message; flushing waits until it has been written out.
    if (r >= 0) r = sd_bus_flush(bus);
    if (r < 0) throw Exception(errors::kConnectionDied, strerror(-r));
}

NotificationCenter::Observer NotificationCenter::addObserver(const std::string& name,
                                                             Callback callback,
                                                             std::string_view fromOwnerOf) {
    // Declared before the slots, so if a later step throws, the slots are released first and no
    // match is left pointing at a freed state.
    auto state = std::make_shared<ObserverState>();
    state->callback = std::move(callback);
    state->reader = reader_;
    SlotPtr ownerSlot;
    std::string senderRule;
    if (!fromOwnerOf.empty()) {
        state->from = From::OwnerOf;
        auto busName = busNameFor(fromOwnerOf);
        if (!busName)
            throw Exception(errors::kInvalidArgument,
                            "no bus name for " + std::string(fromOwnerOf));
        // Followed from now on, then looked up once: no change slips in between.
        ownerSlot = addMatch(bus_.get(), ownerChangeRule("arg0=" + quoted(*busName)),
                             &onOwnerChange, state.get(), errors::kConnectionDied,
                             "cannot follow the owner of " + *busName);
        // A name without an owner is not an error: "" is stored and the observer waits for an
        // owner to appear.
        state->owner = nameOwner(bus_.get(), *busName, kLookupTimeoutUsec).value_or("");
        // The daemon passes on only what the name's owner of the moment sends.
        senderRule = "sender=" + quoted(*busName) + ",";
    }
    std::string rule = "type='signal'," + senderRule + "path='" + kPath + "',interface='" +
                       kInterface + "',member='" + kMember + "',arg0=" + quoted(name);
    SlotPtr slot = addMatch(bus_.get(), rule, &onSignal, state.get(), errors::kInvalidArgument,
                            "cannot observe " + name);
    return Observer(std::move(slot), state, std::move(ownerSlot));
}

NotificationCenter::Observer NotificationCenter::addObserverOfOwnersUnder(
    const std::string& name, Callback callback, const std::string& busNamespace) {
    // A unique name such as ":1.5" passes sd-bus's validity check, so it is refused separately. A
    // valid bus name needs a dot, so a single word like "org" is refused too.
    if (busNamespace.empty() || busNamespace[0] == ':' ||
        sd_bus_service_name_is_valid(busNamespace.c_str()) <= 0)
        throw Exception(errors::kInvalidArgument, "no bus-name namespace " + busNamespace);
    auto state = std::make_shared<ObserverState>();
    state->callback = std::move(callback);
    state->from = From::OwnersUnder;
    // Followed from now on, then listed once; changes queued meanwhile are applied after
    // the list, in the order the daemon made them.
    SlotPtr ownerSlot = addMatch(
        bus_.get(), ownerChangeRule("arg0namespace=" + quoted(busNamespace)), &onOwnerChange,
        state.get(), errors::kConnectionDied, "cannot follow the owners of " + busNamespace);
    for (const std::string& busName : listNames(bus_.get(), kLookupTimeoutUsec)) {
        if (busName[0] == ':' || !inNamespace(busName, busNamespace)) continue;
        // An owner may leave between the listing and this question; the name is then skipped.
        if (auto owner = nameOwner(bus_.get(), busName, kLookupTimeoutUsec))
            state->owners[busName] = *owner;
    }
    // The rule cannot name one sender, because the accepted ones change; the choice is left to
    // takes().
    std::string rule = std::string("type='signal',path='") + kPath + "',interface='" + kInterface +
                       "',member='" + kMember + "',arg0=" + quoted(name);
    SlotPtr slot = addMatch(bus_.get(), rule, &onSignal, state.get(), errors::kInvalidArgument,
                            "cannot observe " + name);
    return Observer(std::move(slot), state, std::move(ownerSlot));
}

bool NotificationCenter::isFromOwnerOf(const Notification& n, std::string_view registeredName) {
    auto busName = busNameFor(registeredName);
    if (!busName || n.sender.empty()) return false;
    // A failed or timed-out lookup counts as "not the owner", so doubt never accepts a notice.
    try {
        auto owner = nameOwner(bus_.get(), *busName, kLookupTimeoutUsec);
        return owner && *owner == n.sender;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace foundation::dobj
