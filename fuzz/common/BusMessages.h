// Bus messages for fuzz targets without a bus daemon: a bus of the process's own
// that can make messages, calls and replies sealed as if they had come off the
// wire, and a client connection whose reply reader they can be handed to.
#pragma once

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/core/Utf8.h"
#include "foundation/loop/Bus.h"
#include "foundation/loop/Connection.h"
#include "foundation/loop/Protocol.h"
#include "foundation/loop/RunLoop.h"

namespace foundation::dobj {

// Reaches what a client connection does with a reply, on a connection made on a bus
// of the target's own.
struct ConnectionProbe {
    static std::unique_ptr<Connection> make(BusPtr bus, std::string owner,
                                            ConnectionDelegate* delegate) {
        return std::unique_ptr<Connection>(new Connection(RunLoop::current(), std::move(bus),
                                                          "com.zelmor.do.Fuzz", std::move(owner),
                                                          Connection::Timeouts{}, delegate));
    }
    // The reply's value as the caller of `selector` gets it, or the Exception.
    static Value finish(Connection& c, const Selector& selector, sd_bus_message* reply) {
        return c.finish(selector, reply);
    }
    static Value readReply(Connection& c, sd_bus_message* reply) { return c.readReply(reply); }
};

}  // namespace foundation::dobj

namespace fuzz {

namespace dobj = foundation::dobj;

// The service the probe's connection talks to, and someone else on the bus.
inline constexpr const char* kServiceName = ":1.42";
inline constexpr const char* kStrangerName = ":1.7";

inline constexpr dobj::Token kServiceToken = {0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Takes exactly kServiceToken, as a client takes the service's.
struct ServiceTokenDelegate : dobj::ConnectionDelegate {
    bool shouldMakeNewConnection(dobj::Service&, dobj::ChildConnection&) override { return false; }
    dobj::Token authenticationData() override { return kServiceToken; }
    bool authenticate(const uint8_t* data, size_t size) override {
        return dobj::sameToken(data, size, kServiceToken);
    }
};

// sd-bus makes no message on a bus that was never started. This one is started on
// one end of a socket pair whose other end stays open and unread.
inline sd_bus* messageBus() {
    static sd_bus* bus = [] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
        sd_bus* b = nullptr;
        if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, sv[0], sv[0]) < 0 || sd_bus_start(b) < 0)
            abort();
        return b;
    }();
    return bus;
}

// The client connection to kServiceName, checking replies with ServiceTokenDelegate.
inline dobj::Connection& serviceConnection() {
    static ServiceTokenDelegate delegate;
    static std::unique_ptr<dobj::Connection> c = dobj::ConnectionProbe::make(
        dobj::BusPtr(sd_bus_ref(messageBus())), kServiceName, &delegate);
    return *c;
}

inline dobj::MessagePtr newCall(const char* member = "call") {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(messageBus(), &m, "com.zelmor.do.Fuzz",
                                       dobj::kRootObjectPath, "com.zelmor.do.Fuzz", member) < 0)
        abort();
    return dobj::MessagePtr(m);
}

// Seals `m` as sending would and puts it back at its start for reading.
inline bool seal(sd_bus_message* m) {
    static uint64_t cookie = 1;
    return sd_bus_message_seal(m, cookie++, 0) >= 0 && sd_bus_message_rewind(m, true) >= 0;
}

// A method return to a new sealed call, from `sender`.
inline dobj::MessagePtr newReply(const char* sender) {
    dobj::MessagePtr call = newCall();
    sd_bus_message* raw = nullptr;
    if (!seal(call.get()) || sd_bus_message_new_method_return(call.get(), &raw) < 0) abort();
    dobj::MessagePtr reply(raw);
    if (sd_bus_message_set_sender(reply.get(), sender) < 0) abort();
    return reply;
}

// Text the bus takes: UTF-8 without NUL. Every byte above 0x7f becomes a two-byte
// character, so that such bytes of the input still reach the reader.
inline std::string busText(std::string_view raw) {
    std::string out;
    for (unsigned char c : raw) foundation::appendUtf8(out, c == 0 ? U'0' : char32_t{c});
    return out;
}

}  // namespace fuzz
