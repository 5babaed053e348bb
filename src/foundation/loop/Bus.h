// The bus under distributed objects: owned sd-bus handles, the name rules, values as
// D-Bus variants, bus errors as exceptions, and authentication of messages.
//
// Production uses the system bus (DBUS_SYSTEM_BUS_ADDRESS points tests at a private
// daemon).
//
// Registered names: a name that is already a bus name with at least one '.' is used
// as it is ("com.zelmor.UpdatePreferences"); a plain identifier is prefixed with
// kNamePrefix ("ZelmorWebScan" -> "com.zelmor.do.ZelmorWebScan"); anything else has
// no bus name and cannot be registered or reached.
//
// Values as variants: nil "g" (the empty signature), Bool "b", Integer "x", Real "d",
// String "s", Data "ay", Date "(d)" (seconds since the epoch), Array "av",
// Dictionary "a{sv}".
#pragma once

#include <systemd/sd-bus.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/LivenessToken.h"
#include "foundation/core/Value.h"

namespace foundation {
class RunLoop;
}

namespace foundation::dobj {

inline constexpr const char* kNamePrefix = "com.zelmor.do.";

// Names of the failures a caller can meet; they appear in log lines.
namespace errors {
inline constexpr const char* kTimeout = "com.zelmor.do.Error.Timeout";
inline constexpr const char* kConnectionDied = "com.zelmor.do.Error.ConnectionDied";
inline constexpr const char* kAuthenticationFailed = "com.zelmor.do.Error.AuthenticationFailed";
inline constexpr const char* kInvalidArgument = "com.zelmor.do.Error.InvalidArgument";
inline constexpr const char* kUnknownSelector = "com.zelmor.do.Error.UnknownSelector";
// More calls than a service holds for a peer whose credentials it is still checking.
inline constexpr const char* kLimitsExceeded = "com.zelmor.do.Error.LimitsExceeded";
// A handler's blocking call to its own service, which could only end in its time-out.
inline constexpr const char* kWouldDeadlock = "com.zelmor.do.Error.WouldDeadlock";
// A service's exception whose own name is not a bus error name.
inline constexpr const char* kServiceException = "com.zelmor.do.Error.ServiceException";
}  // namespace errors

// A failure that travels as a bus error: name and reason.
class Exception : public std::runtime_error {
  public:
    Exception(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason),
          name_(std::move(name)),
          reason_(std::move(reason)) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string name_;
    std::string reason_;
};

struct BusUnref {
    void operator()(sd_bus* b) const;
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const;
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const;
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// How long setting up a connection may wait for the bus daemon (its greeting, name
// look-ups, match rules); a stopped daemon must not hold a caller for minutes.
inline constexpr uint64_t kConnectTimeoutUsec = 3'000'000;

// A new connection to the system bus, attached to `loop` when one is given. Its
// synchronous calls to the bus daemon wait at most kConnectTimeoutUsec.
BusPtr openSystemBus(RunLoop* loop);

// The bus name for a registered name, or nullopt when it has none.
std::optional<std::string> busNameFor(std::string_view registeredName);

// The unique name that owns `busName` now, or nullopt when no one does. Starts
// nothing. Throws Exception on a bus failure other than "no owner".
std::optional<std::string> nameOwner(sd_bus* bus, const std::string& busName, uint64_t timeoutUsec);
// Every name on the bus now, unique ones included. Throws Exception on a failure.
std::vector<std::string> listNames(sd_bus* bus, uint64_t timeoutUsec);

// Values in messages. Reading refuses nesting deeper than kMaxDepth.
inline constexpr int kMaxDepth = 32;
// What the bus daemon carries: a message nesting containers (each variant, array,
// dictionary entry and structure counts one) deeper than kMaxBusDepth, or larger than
// its size limit (32 MiB), costs the SENDER its bus connection. Appending therefore
// refuses (-E2BIG) a value that would go deeper than kMaxBusDepth, counted from the
// `enclosing` containers already open around it, or that would take the message past
// kMaxMessageBytes (estimated from above).
inline constexpr int kMaxBusDepth = 64;
inline constexpr size_t kMaxMessageBytes = 28u << 20;
// An argument is taken only when it nests at most this deep, so that a service may
// hand it back inside two levels of collections (a dictionary of its settings, say)
// and still send the answer.
inline constexpr int kMaxArgumentDepth = kMaxBusDepth - 1 - 2 * 3;
// Containers `v` takes when sent (its own variant included).
int busDepth(const Value& v);
int appendVariant(sd_bus_message* m, const Value& v, int enclosing = 0);
int readVariant(sd_bus_message* m, Value& out);
// Reads like readVariant, charging `budget` for what it copies (each value's text or
// bytes and kValueOverheadBytes); the first value that would take more than is left is
// refused (-EMSGSIZE) before it is copied, and nothing after it is read. A message
// from outside is thus never copied further than its reader's bound.
inline constexpr size_t kValueOverheadBytes = 16;
int readVariant(sd_bus_message* m, Value& out, size_t& budget);
int appendArray(sd_bus_message* m, const Array& a, int enclosing = 0);  // "av"
int readArray(sd_bus_message* m, Array& out);

// Whether `m` comes from the bus daemon itself. Anybody may address a signal such as
// NameOwnerChanged to a connection directly; only the daemon's are believed.
bool isFromBusDaemon(sd_bus_message* m);
// Whether `m` is a notice sd-bus made up locally (Disconnected), not one from the bus.
bool isLocalNotice(sd_bus_message* m);

// A valid bus error name for an exception's name (see errors::kServiceException).
std::string errorNameFor(const std::string& name);

// The 16-byte authentication data carried by every call and every reply.
using Token = std::array<uint8_t, 16>;
int appendToken(sd_bus_message* m, const Token& t);
// Reads an "ay"; answers false when it is missing.
bool readToken(sd_bus_message* m, std::vector<uint8_t>& out);
// Equality in time independent of where the data differ.
bool sameToken(const uint8_t* data, size_t size, const Token& expected);

// Reading on through a bus's queue. A bus attached to a loop is handed one message per
// pass of the loop, and every pass costs system calls; a burst of replies or notices
// would wait a pass each. After a message has been handled, readOn() has the messages
// queued behind it dispatched from one deferred call, up to kMessages or kUsec, before
// the loop's other sources get their turn. The bus and the loop must outlive it; loop
// thread only. Destroying the reader cancels a batch not yet run.
class BusReader {
  public:
    static constexpr int kMessages = 256;
    static constexpr uint64_t kUsec = 1000;

    BusReader(RunLoop& loop, sd_bus* bus) : loop_(loop), bus_(bus) {}
    BusReader(const BusReader&) = delete;
    BusReader& operator=(const BusReader&) = delete;
    // Schedules one batch, unless one is scheduled or under way.
    void readOn();

  private:
    RunLoop& loop_;
    sd_bus* bus_;
    bool scheduled_ = false;
    LivenessToken<BusReader> alive_{this};
};

class Service;
struct ChildConnection;

// Authenticates the messages of a connection: supplies the token for what is sent
// and judges the token of what is received.
class ConnectionDelegate {
  public:
    virtual ~ConnectionDelegate() = default;
    // A service asks whether to take a new peer as a child connection; the delegate
    // may set the child's delegate.
    virtual bool shouldMakeNewConnection(Service& parent, ChildConnection& child) = 0;
    virtual Token authenticationData() = 0;
    virtual bool authenticate(const uint8_t* data, size_t size) = 0;
};

}  // namespace foundation::dobj
