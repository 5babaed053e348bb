#include "foundation/loop/NotificationCenter.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "foundation/loop/RunLoop.h"

namespace foundation::dobj {

namespace {
constexpr uint64_t kLookupTimeoutUsec = 5'000'000;

struct ObserverState : std::enable_shared_from_this<ObserverState> {
    NotificationCenter::Callback callback;
    bool ownerOnly = false;
    std::string owner;  // unique name of the poster taken, when ownerOnly
};

// Payload bytes of a value, for the userInfo bound.
size_t payloadBytes(const Value& v) {
    size_t n = 16;
    if (v.isString()) n += v.asString().size();
    if (v.isData()) n += v.asData().size();
    if (v.isArray())
        for (const auto& item : v.asArray()) n += payloadBytes(item);
    if (v.isDictionary())
        for (const auto& [k, item] : v.asDictionary()) n += k.size() + payloadBytes(item);
    return n;
}

int onOwnerChange(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (!isFromBusDaemon(m)) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    static_cast<ObserverState*>(userdata)->owner = newOwner ? newOwner : "";
    return 0;
}

// A value inside a match rule. The two match-rule parsers (the daemon's and
// sd-bus's) escape differently, so names that would need escaping are refused.
std::string quoted(const std::string& s) {
    if (s.find_first_of("'\\") != std::string::npos)
        throw Exception(errors::kInvalidArgument, "a notification name may not hold ' or \\");
    return "'" + s + "'";
}

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto keep = static_cast<ObserverState*>(userdata)->shared_from_this();
    Notification n;
    const char *name = nullptr, *object = nullptr;
    if (sd_bus_message_read(m, "ss", &name, &object) < 0) return 0;
    const char* sender = sd_bus_message_get_sender(m);
    n.sender = sender ? sender : "";
    // Who posted it is known before anything is read; a stranger's notice stops here.
    if (keep->ownerOnly && (n.sender.empty() || n.sender != keep->owner)) return 0;
    n.name = name ? name : "";
    n.object = object ? object : "";
    // The userInfo travels as a{sv}; read it as one dictionary value.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    size_t bytes = 0;
    for (;;) {
        int r = sd_bus_message_enter_container(m, 'e', "sv");
        if (r < 0) return 0;
        if (r == 0) break;
        const char* key = nullptr;
        Value v;
        if (sd_bus_message_read_basic(m, 's', &key) < 0 || readVariant(m, v) < 0) return 0;
        bytes += payloadBytes(v) + (key ? strlen(key) : 0);
        if (bytes > NotificationCenter::kMaxUserInfoBytes) return 0;
        n.userInfo[key ? key : ""] = std::move(v);
        if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    keep->callback(n);
    return 0;
}

thread_local struct {
    pid_t pid = 0;
    std::unique_ptr<NotificationCenter> center;
} tCenter;
}  // namespace

NotificationCenter::NotificationCenter(RunLoop& loop) : bus_(openSystemBus(&loop)) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &unique) >= 0 && unique) uniqueName_ = unique;
}

NotificationCenter& NotificationCenter::current() {
    pid_t pid = getpid();
    if (tCenter.center && tCenter.pid == pid && sd_bus_is_open(tCenter.center->bus_.get()) <= 0)
        tCenter.center.reset();  // the bus went away; the next centre finds the new one
    if (!tCenter.center || tCenter.pid != pid) {
        // A forked child never uses its parent's bus connection.
        (void)tCenter.center.release();
        tCenter.center = std::make_unique<NotificationCenter>(RunLoop::current());
        tCenter.pid = pid;
    }
    return *tCenter.center;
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
    if (r >= 0) r = sd_bus_flush(bus);
    if (r < 0) throw Exception(errors::kConnectionDied, strerror(-r));
}

NotificationCenter::Observer NotificationCenter::addObserver(const std::string& name,
                                                             Callback callback,
                                                             std::string_view fromOwnerOf) {
    auto state = std::make_shared<ObserverState>();
    state->callback = std::move(callback);
    SlotPtr ownerSlot;
    if (!fromOwnerOf.empty()) {
        state->ownerOnly = true;
        auto busName = busNameFor(fromOwnerOf);
        if (!busName)
            throw Exception(errors::kInvalidArgument,
                            "no bus name for " + std::string(fromOwnerOf));
        // Followed from now on, then looked up once: no change slips in between.
        std::string rule =
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0=" +
            quoted(*busName);
        sd_bus_slot* raw = nullptr;
        int r = sd_bus_add_match(bus_.get(), &raw, rule.c_str(), &onOwnerChange, state.get());
        if (r < 0)
            throw Exception(errors::kConnectionDied,
                            "cannot follow the owner of " + *busName + ": " + strerror(-r));
        ownerSlot.reset(raw);
        state->owner = nameOwner(bus_.get(), *busName, kLookupTimeoutUsec).value_or("");
    }
    std::string rule = std::string("type='signal',path='") + kPath + "',interface='" + kInterface +
                       "',member='" + kMember + "',arg0=" + quoted(name);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), &onSignal, state.get());
    if (r < 0)
        throw Exception(errors::kInvalidArgument, "cannot observe " + name + ": " + strerror(-r));
    return Observer(SlotPtr(slot), state, std::move(ownerSlot));
}

bool NotificationCenter::isFromOwnerOf(const Notification& n, std::string_view registeredName) {
    auto busName = busNameFor(registeredName);
    if (!busName || n.sender.empty()) return false;
    try {
        auto owner = nameOwner(bus_.get(), *busName, kLookupTimeoutUsec);
        return owner && *owner == n.sender;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace foundation::dobj
