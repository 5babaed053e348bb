/*
 * Opens and runs sd-bus connections, maps registered names to bus names, and carries Value trees
 * through D-Bus messages as variants. Writing goes from appendVariant or appendArray into
 * appendValue, which opens a variant and lets appendContents fill it, calling itself again for
 * nested items under one shared Budget. Reading mirrors this through readValue and readArrayAt,
 * with a depth counter and an optional byte budget. The message helpers return sd-bus's negative
 * errno, while opening a bus and asking the daemon for names throw Exception. The last functions
 * judge a message's sender and handle the token bytes that Connection puts in front of its
 * arguments.
 */
#include "foundation/loop/Bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/loop/RunLoop.h"

namespace foundation::dobj {

void BusUnref::operator()(sd_bus* b) const {
    // No flush: with the daemon stopped it would wait for ever; whatever must reach
    // a peer is flushed where it is sent.
    sd_bus_close_unref(b);
}
void MessageUnref::operator()(sd_bus_message* m) const {
    sd_bus_message_unref(m);
}
// Dropping the last reference to a slot also cancels the match or the pending call it stands for.
// Connection relies on this: once a SlotPtr is reset, sd-bus no longer calls back with the
// userdata given for it.
void SlotUnref::operator()(sd_bus_slot* s) const {
    sd_bus_slot_unref(s);
}

// Connecting starts without waiting for the daemon; the loop below then drives the handshake by
// hand until the bus is ready or the deadline has passed. The BusPtr takes over the raw handle
// before anything later can throw, so each error path closes it.
BusPtr openSystemBus(RunLoop* loop) {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0)
        throw Exception(errors::kConnectionDied,
                        std::string("cannot reach the bus: ") + strerror(-r));
    BusPtr bus(raw);
    // This becomes the limit for calls on this bus that name no time-out of their own, such as the
    // one sd_bus_add_match makes in Connection::connect.
    sd_bus_set_method_call_timeout(bus.get(), kConnectTimeoutUsec);
    // sd-bus would wait for the daemon's greeting as long as its own authentication
    // time-out (90 s) at the first call; a stopped daemon is given kConnectTimeoutUsec.
    const uint64_t deadline = RunLoop::now(RunLoop::Clock::Monotonic) + kConnectTimeoutUsec;
    // sd_bus_is_ready answers 0 while the handshake runs, a positive number once it is done and a
    // negative errno on failure, so r tells the code after the loop how it ended.
    while ((r = sd_bus_is_ready(bus.get())) == 0) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) break;
        // Progress was made, so readiness is tested again at once; waiting here could sleep
        // although more work is at hand.
        if (r > 0) continue;
        uint64_t now = RunLoop::now(RunLoop::Clock::Monotonic);
        if (now >= deadline)
            throw Exception(errors::kTimeout, "the bus daemon did not answer in time");
        // Only the time that remains is waited for: 1 s into the 3 s limit this passes 2,000,000
        // µs. An interrupted wait is no failure and goes round again with a smaller remainder.
        r = sd_bus_wait(bus.get(), deadline - now);
        if (r < 0 && r != -EINTR) break;
    }
    if (r < 0)
        throw Exception(errors::kConnectionDied,
                        std::string("cannot reach the bus: ") + strerror(-r));
    if (loop) {
        // The bus joins the loop only after the handshake, so the waiting above runs none of the
        // loop's other sources.
        r = sd_bus_attach_event(bus.get(), loop->event(), 0);
        if (r < 0)
            throw Exception(errors::kConnectionDied,
                            std::string("sd_bus_attach_event: ") + strerror(-r));
    }
    return bus;
}

// The flag stays set while the batch runs, so handlers that call readOn() from inside it add no
// second batch. A batch that stops at a limit does not renew itself; the next readOn() after it
// schedules another.
void BusReader::readOn() {
    if (scheduled_) return;
    scheduled_ = true;
    // The lambda holds a watch on the reader, because the reader may be destroyed before the loop
    // gets to it or by a handler run in the batch. After either, no member may be touched,
    // scheduled_ included.
    loop_.defer([this, alive = alive_.watch()] {
        if (!alive) return;
        const uint64_t until = RunLoop::now(RunLoop::Clock::Monotonic) + kUsec;
        // Counting starts at 1 because the message that led to readOn() has already been handled:
        // with kMessages at 256, at most 255 more follow. The clock is read after each message, so
        // one slow handler can overrun kUsec, but nothing is dispatched after it.
        for (int i = 1; i < kMessages; ++i) {
            // Fails (-EBUSY) when a handler of this bus runs the loop itself.
            int r = sd_bus_process(bus_, nullptr);
            if (!alive) return;  // a handler ended the bus's owner
            // A failure also reaches the loop's own source, which reports it.
            if (r <= 0 || RunLoop::now(RunLoop::Clock::Monotonic) >= until) break;
        }
        scheduled_ = false;
    });
}

std::optional<std::string> busNameFor(std::string_view name) {
    std::string n(name);
    if (n.find('.') != std::string::npos) {
        // The validity check also accepts unique names such as ":1.42", which the daemon hands out
        // and nobody can register, so a leading ':' is refused separately.
        if (sd_bus_service_name_is_valid(n.c_str()) > 0 && n[0] != ':') return n;
        return std::nullopt;
    }
    // An element of a well-known bus name may not begin with a digit, so "9lives" has no bus name.
    // In the loop below "my-name" fails on its hyphen.
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return std::nullopt;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return std::nullopt;
    std::string mapped = kNamePrefix + n;
    // The characters are known to be good here, but the length is not: a bus name may have 255
    // characters and the prefix takes 14, which leaves 241 for the identifier.
    if (sd_bus_service_name_is_valid(mapped.c_str()) <= 0) return std::nullopt;
    return mapped;
}

namespace {
// A call of `member` to the bus daemon itself.
MessagePtr newDaemonCall(sd_bus* bus, const char* member) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus", member);
    if (r < 0) throw Exception(errors::kConnectionDied, strerror(-r));
    return MessagePtr(call);
}
}  // namespace

// "No owner" is an ordinary answer and comes back as nullopt; a time-out and other failures throw
// under different names, so that a caller can tell a slow daemon from a lost one.
std::optional<std::string> nameOwner(sd_bus* bus, const std::string& busName,
                                     uint64_t timeoutUsec) {
    MessagePtr callPtr = newDaemonCall(bus, "GetNameOwner");
    sd_bus_message* call = callPtr.get();
    // Never start a service just by asking after it.
    sd_bus_message_set_auto_start(call, 0);
    int r = sd_bus_message_append(call, "s", busName.c_str());
    if (r < 0) throw Exception(errors::kInvalidArgument, strerror(-r));
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, call, timeoutUsec, &err, &reply);
    if (r < 0) {
        // The error's name and text are memory owned by err, so they are judged and copied before
        // sd_bus_error_free below.
        bool noOwner = sd_bus_error_has_name(&err, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
                       sd_bus_error_has_name(&err, SD_BUS_ERROR_SERVICE_UNKNOWN);
        std::string name = err.name ? err.name : "";
        std::string msg = err.message ? err.message : strerror(-r);
        sd_bus_error_free(&err);
        if (noOwner) return std::nullopt;
        if (name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_NO_REPLY)
            throw Exception(errors::kTimeout, msg);
        throw Exception(errors::kConnectionDied, msg);
    }
    MessagePtr replyPtr(reply);
    const char* owner = nullptr;
    r = sd_bus_message_read(reply, "s", &owner);
    if (r < 0 || !owner) throw Exception(errors::kConnectionDied, "bad GetNameOwner reply");
    // The text read lies inside the reply, which replyPtr releases on return, hence the copy.
    return std::string(owner);
}

std::vector<std::string> listNames(sd_bus* bus, uint64_t timeoutUsec) {
    MessagePtr call = newDaemonCall(bus, "ListNames");
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus, call.get(), timeoutUsec, &err, &reply);
    // Copied before the error is freed. On success the text means nothing and is not used.
    std::string why = err.message ? err.message : strerror(-r);
    sd_bus_error_free(&err);
    if (r < 0) throw Exception(errors::kConnectionDied, "cannot list the bus's names: " + why);
    MessagePtr replyPtr(reply);
    char** names = nullptr;
    // Unlike a plain string read, this allocates the array and each string in it, and the caller
    // owns them all; that is why the loop frees each string after copying it and the array last.
    if (sd_bus_message_read_strv(reply, &names) < 0 || !names)
        throw Exception(errors::kConnectionDied, "bad ListNames reply");
    std::vector<std::string> out;
    for (char** p = names; *p; ++p) {
        out.emplace_back(*p);
        free(*p);
    }
    free(names);
    return out;
}

namespace {

// What one append may still use: container levels and (estimated) bytes.
struct Budget {
    // Raised on the way into a container and lowered on the way out. A failing append leaves it
    // raised, which does no harm: the error is passed up to the caller and the Budget ends with
    // the call.
    int depth;  // containers open around the next one
    size_t bytes = 0;
};

// Each element's marshalled form is at most its payload plus this much: signature,
// length word and alignment padding.
constexpr size_t kElementOverhead = 32;

int appendValue(sd_bus_message* m, const Value& v, Budget& b);

// The depth is raised once for the array, however many items it has, since siblings do not nest in
// each other. An item is a variant, so appendValue counts one more level for it.
int appendArrayAt(sd_bus_message* m, const Array& a, Budget& b) {
    if (++b.depth > kMaxBusDepth) return -E2BIG;
    int r = sd_bus_message_open_container(m, 'a', "v");
    if (r < 0) return r;
    for (const auto& item : a)
        if ((r = appendValue(m, item, b)) < 0) return r;
    --b.depth;
    return sd_bus_message_close_container(m);
}

// Writes what stands inside the variant appendValue has opened. Each case has to write exactly the
// type signatureOf names for that kind, because sd-bus refuses contents that do not fit the open
// container.
int appendContents(sd_bus_message* m, const Value& v, Budget& b) {
    int r = 0;
    switch (v.kind()) {
        case Value::Kind::Nil:
            return sd_bus_message_append_basic(m, 'g', "");
        case Value::Kind::Bool: {
            // sd-bus reads a 'b' through a pointer to int, so the value is widened first; the
            // address of a bool would give it too few bytes.
            int b = v.asBool() ? 1 : 0;
            return sd_bus_message_append_basic(m, 'b', &b);
        }
        case Value::Kind::Integer: {
            int64_t i = v.asInteger();
            return sd_bus_message_append_basic(m, 'x', &i);
        }
        case Value::Kind::Real: {
            double d = v.asReal();
            return sd_bus_message_append_basic(m, 'd', &d);
        }
        case Value::Kind::String:
            if ((b.bytes += v.asString().size()) > kMaxMessageBytes) return -E2BIG;
            return sd_bus_message_append_basic(m, 's', v.asString().c_str());
        case Value::Kind::Data: {
            const auto& d = v.asData();
            // The byte array is a container too, but it is opened and closed within one call. Its
            // level is therefore tested and not added to the budget; the Date structure below is
            // treated alike.
            if (b.depth + 1 > kMaxBusDepth) return -E2BIG;
            if ((b.bytes += d.size()) > kMaxMessageBytes) return -E2BIG;
            return sd_bus_message_append_array(m, 'y', d.data(), d.size());
        }
        case Value::Kind::Date: {
            double s = v.asDate().seconds;
            if (b.depth + 1 > kMaxBusDepth) return -E2BIG;
            // Wrapping the double in a structure keeps a Date apart from a Real when it is read
            // back.
            if ((r = sd_bus_message_open_container(m, 'r', "d")) < 0) return r;
            if ((r = sd_bus_message_append_basic(m, 'd', &s)) < 0) return r;
            return sd_bus_message_close_container(m);
        }
        case Value::Kind::Array:
            return appendArrayAt(m, v.asArray(), b);
        case Value::Kind::Dictionary: {
            // The array and each entry are containers of their own.
            if ((b.depth += 2) > kMaxBusDepth) return -E2BIG;
            if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
            for (const auto& [k, item] : v.asDictionary()) {
                // The overhead here is for the entry and its key; appendValue charges the value on
                // its own. Key "name" with an Integer costs 32 + 4 + 32 = 68 bytes of the budget.
                if ((b.bytes += kElementOverhead + k.size()) > kMaxMessageBytes) return -E2BIG;
                if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
                if ((r = sd_bus_message_append_basic(m, 's', k.c_str())) < 0) return r;
                if ((r = appendValue(m, item, b)) < 0) return r;
                if ((r = sd_bus_message_close_container(m)) < 0) return r;
            }
            b.depth -= 2;
            return sd_bus_message_close_container(m);
        }
    }
    return -EINVAL;
}

const char* signatureOf(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil:
            return "g";
        case Value::Kind::Bool:
            return "b";
        case Value::Kind::Integer:
            return "x";
        case Value::Kind::Real:
            return "d";
        case Value::Kind::String:
            return "s";
        case Value::Kind::Data:
            return "ay";
        case Value::Kind::Date:
            return "(d)";
        case Value::Kind::Array:
            return "av";
        case Value::Kind::Dictionary:
            return "a{sv}";
    }
    return "g";
}

// Depth and bytes are charged before the variant is opened. An Integer inside an Array reaches
// level 3: the outer variant, the array, the inner variant.
int appendValue(sd_bus_message* m, const Value& v, Budget& b) {
    if (++b.depth > kMaxBusDepth) return -E2BIG;
    if ((b.bytes += kElementOverhead) > kMaxMessageBytes) return -E2BIG;
    int r = sd_bus_message_open_container(m, 'v', signatureOf(v));
    if (r < 0) return r;
    if ((r = appendContents(m, v, b)) < 0) return r;
    --b.depth;
    return sd_bus_message_close_container(m);
}

// `budget`, when given, is charged for what is copied (see readVariant).
int readValue(sd_bus_message* m, Value& out, int depth, size_t* budget = nullptr);

// Takes `bytes` from `budget`; false (and nothing taken) when not that much is left.
bool charge(size_t* budget, size_t bytes) {
    if (!budget) return true;
    // Compared before subtracting, because an unsigned budget would otherwise wrap round to a huge
    // allowance.
    if (bytes > *budget) return false;
    *budget -= bytes;
    return true;
}

// Items are appended to `out`, which is not cleared first, and after an error it holds those read
// so far. A result of 0 from readValue is the normal end of the array, not a failure.
int readArrayAt(sd_bus_message* m, Array& out, int depth, size_t* budget = nullptr) {
    int r = sd_bus_message_enter_container(m, 'a', "v");
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    for (;;) {
        Value item;
        r = readValue(m, item, depth + 1, budget);
        if (r < 0) return r;
        if (r == 0) break;
        out.push_back(std::move(item));
    }
    return sd_bus_message_exit_container(m);
}

// Answers 1 with a value, 0 at the end of the enclosing container, or -errno.
int readValue(sd_bus_message* m, Value& out, int depth, size_t* budget) {
    const char* contents = nullptr;
    char type = 0;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r;
    // Counted only once there is a value: an empty collection at the deepest level
    // allowed holds nothing deeper.
    if (depth > kMaxDepth) return -E2BIG;
    if (!charge(budget, kValueOverheadBytes)) return -EMSGSIZE;
    if (type != 'v' || !contents) return -EBADMSG;
    std::string sig = contents;
    r = sd_bus_message_enter_container(m, 'v', contents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    // The signature decides the kind, in the pairs signatureOf writes; a variant with another
    // signature is refused, even where a conversion would be possible. `out` may be assigned
    // although a read failed, so callers may use it only after an answer of 1.
    if (sig == "g") {
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, 'g', &s);
        out = Value();
    } else if (sig == "b") {
        int b = 0;
        r = sd_bus_message_read_basic(m, 'b', &b);
        out = Value(b != 0);
    } else if (sig == "x") {
        int64_t i = 0;
        r = sd_bus_message_read_basic(m, 'x', &i);
        out = Value(i);
    } else if (sig == "d") {
        double d = 0;
        r = sd_bus_message_read_basic(m, 'd', &d);
        out = Value(d);
    } else if (sig == "s") {
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, 's', &s);
        // The text still lies in the message here; it is charged before the std::string below
        // copies it.
        if (r >= 0 && s && !charge(budget, strlen(s))) return -EMSGSIZE;
        out = Value(std::string(s ? s : ""));
    } else if (sig == "ay") {
        const void* p = nullptr;
        size_t n = 0;
        r = sd_bus_message_read_array(m, 'y', &p, &n);
        if (r >= 0 && p && !charge(budget, n)) return -EMSGSIZE;
        const auto* b = static_cast<const uint8_t*>(p);
        // An empty array may come with a null pointer; the length is then taken as 0, so the range
        // is empty.
        out = Value(Data(b, b + (p ? n : 0)));
    } else if (sig == "(d)") {
        double d = 0;
        r = sd_bus_message_read(m, "(d)", &d);
        out = Value(Date{d});
    } else if (sig == "av") {
        Array a;
        r = readArrayAt(m, a, depth, budget);
        out = Value(std::move(a));
    } else if (sig == "a{sv}") {
        Dictionary dict;
        r = sd_bus_message_enter_container(m, 'a', "{sv}");
        // Inside the loop r == 0 has one meaning, that no entry is left, and only then is the
        // array closed below. A negative r skips the closing and is returned further down.
        while (r > 0) {
            r = sd_bus_message_enter_container(m, 'e', "sv");
            if (r <= 0) break;
            const char* k = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &k)) < 0) break;
            if (k && !charge(budget, strlen(k))) return -EMSGSIZE;
            Value item;
            if ((r = readValue(m, item, depth + 1, budget)) <= 0) {
                // An entry with a key but no value must not look like the end of the dictionary,
                // so this 0 is turned into an error.
                if (r == 0) r = -EBADMSG;
                break;
            }
            // When a key comes twice, the later value replaces the earlier one.
            dict[k ? k : ""] = std::move(item);
            if ((r = sd_bus_message_exit_container(m)) < 0) break;
        }
        if (r == 0) r = sd_bus_message_exit_container(m);
        out = Value(std::move(dict));
    } else {
        return -EBADMSG;
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    return r < 0 ? r : 1;
}

}  // namespace

// Counts as appendValue and appendContents do, and has to change with them. An empty Array takes 2
// levels, an Array holding one Data 4: the outer variant and array, then the inner variant and its
// bytes.
int busDepth(const Value& v) {
    int inner = 0;
    switch (v.kind()) {
        case Value::Kind::Data:
        case Value::Kind::Date:
            inner = 1;
            break;
        case Value::Kind::Array:
            for (const auto& item : v.asArray()) inner = std::max(inner, busDepth(item));
            inner += 1;
            break;
        case Value::Kind::Dictionary:
            for (const auto& [k, item] : v.asDictionary()) inner = std::max(inner, busDepth(item));
            inner += 2;
            break;
        default:
            break;
    }
    return 1 + inner;
}

// With `enclosing` 2, an Integer is counted at level 3. A failure may leave containers open in
// `m`, so the message has to be dropped, not sent.
int appendVariant(sd_bus_message* m, const Value& v, int enclosing) {
    Budget b{enclosing};
    return appendValue(m, v, b);
}

int readVariant(sd_bus_message* m, Value& out) {
    int r = readValue(m, out, 0);
    return r == 0 ? -EBADMSG : r;
}

// What is charged stays charged after the call, so one budget passed to several calls bounds their
// sum.
int readVariant(sd_bus_message* m, Value& out, size_t& budget) {
    int r = readValue(m, out, 0, &budget);
    return r == 0 ? -EBADMSG : r;
}

int appendArray(sd_bus_message* m, const Array& a, int enclosing) {
    Budget b{enclosing};
    return appendArrayAt(m, a, b);
}

int readArray(sd_bus_message* m, Array& out) {
    return readArrayAt(m, out, 0);
}

bool isFromBusDaemon(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && strcmp(sender, "org.freedesktop.DBus") == 0;
}

bool isLocalNotice(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && strcmp(sender, "org.freedesktop.DBus.Local") == 0;
}

// Bus error names follow the rules for interface names, so that check serves here. "not found" has
// no '.' and becomes kServiceException.
std::string errorNameFor(const std::string& name) {
    if (!name.empty() && name.find('.') != std::string::npos &&
        sd_bus_interface_name_is_valid(name.c_str()) > 0)
        return name;
    return errors::kServiceException;
}

int appendToken(sd_bus_message* m, const Token& t) {
    return sd_bus_message_append_array(m, 'y', t.data(), t.size());
}

bool readToken(sd_bus_message* m, std::vector<uint8_t>& out) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking first means that an argument of another type is left unread and answered with false.
    // The length is not judged: an empty array gives true and an empty `out`.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'a' || !contents ||
        strcmp(contents, "y") != 0)
        return false;
    const void* p = nullptr;
    size_t n = 0;
    if (sd_bus_message_read_array(m, 'y', &p, &n) < 0) return false;
    const auto* b = static_cast<const uint8_t*>(p);
    out.assign(b, b + (p ? n : 0));
    return true;
}

bool sameToken(const uint8_t* data, size_t size, const Token& expected) {
    // The length is not secret; the bytes are compared without an early exit.
    if (size != expected.size()) return false;
    uint8_t diff = 0;
    // Differing bits gather in diff and no later byte can clear them: 0x41 against 0x43 gives
    // 0x02, and diff stays non-zero to the end. The length test above keeps data[i] within bounds.
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<uint8_t>(data[i] ^ expected[i]);
    return diff == 0;
}

}  // namespace foundation::dobj
