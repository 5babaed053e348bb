// What the bus can carry, sent through a real bus daemon: every D-Bus type in a call's
// argument either comes back as the same value or is refused with an error, and
// nesting is taken up to the limits and refused past them, the connections surviving.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "foundation/loop/Connection.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "support/PrivateBus.h"
#include "support/WaitUntil.h"

using namespace foundation;
using namespace foundation::dobj;
using namespace std::chrono_literals;

namespace {

const Protocol kLimits("ZelmorTestLimits",
                       {{"echo:", {{Type::Object, true}}, Type::Object, false}});

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included. The
// surplus is the same at each count, so only the difference between two results means anything; 0
// says the directory could not be opened.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Wraps the integer 1 from the inside out: two levels give ((1)) as arrays, or a dictionary under
// "d" within another; zero levels leave the bare 1.
Value nested(int levels, bool dictionaries) {
    Value v = int64_t{1};
    for (int i = 0; i < levels; ++i)
        v = dictionaries ? Value(Dictionary{{"d", v}}) : Value(Array{v});
    return v;
}

Service::Handler echo() {
    return [](const Selector&, const Array& args, const ChildConnection&) { return args[0]; };
}

// Appends one argument variant of raw D-Bus type.
using Writer = std::function<int(sd_bus_message*)>;

}  // namespace

TEST(BusLimits, EveryBusTypeRoundTripsOrIsRefused) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    std::thread server;
    RunLoop* serverLoop = nullptr;
    std::atomic<bool> ready{false};
    // The loop and the service live on this thread's stack. serverLoop is set and the name
    // registered before ready turns true, so the test thread may rely on both once it has seen the
    // flag.
    server = std::thread([&] {
        RunLoop l;
        serverLoop = &l;
        Service s(l, "ZelmorTestLimits", kLimits, nullptr, echo());
        ready = true;
        l.run();
    });
    auto started = zelmor_test::waitUntil([&] { return ready.load(); }, zelmor_test::kHangLimit,
                                          "the service thread");
    if (!started) server.detach();  // hung: leave it rather than end the process
    ASSERT_TRUE(started);

    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    BusPtr client(raw);
    sd_bus_negotiate_fds(client.get(), 1);
    int fdsBefore = -1;
    struct Case {
        const char* what;
        Writer write;
        std::optional<Value> back;  // nullopt: refused
    };
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Wraps one basic value in a variant. The returned writer keeps only the pointer, so what it
    // points to must last until the message is built.
    auto basic = [](char type, const void* p) {
        return [type, p](sd_bus_message* m) {
            char sig[2] = {type, 0};
            int r = sd_bus_message_open_container(m, 'v', sig);
            if (r >= 0) r = sd_bus_message_append_basic(m, type, p);
            return r < 0 ? r : sd_bus_message_close_container(m);
        };
    };
    // Does the same for container types: sig names the variant's content and body fills it in. A
    // negative result skips the steps after it and is returned.
    auto raw_ = [](const char* sig, std::function<int(sd_bus_message*)> body) {
        return [sig, body](sd_bus_message* m) {
            int r = sd_bus_message_open_container(m, 'v', sig);
            if (r >= 0) r = body(m);
            return r < 0 ? r : sd_bus_message_close_container(m);
        };
    };
    // sd-bus reads as many bytes as the type code implies, so each variable has the exact width; a
    // 'b' is read from an int, not a C++ bool.
    static const uint8_t y = 7;
    static const int16_t n = -2;
    static const uint16_t q = 3;
    static const int32_t i = -4;
    static const uint32_t u = 5;
    static const int64_t x = -6;
    static const uint64_t t = 8;
    static const double d = 0.5;
    static const int b = 1;
    Case cases[] = {
        {"byte", basic('y', &y), std::nullopt},
        {"int16", basic('n', &n), std::nullopt},
        {"uint16", basic('q', &q), std::nullopt},
        {"int32", basic('i', &i), std::nullopt},
        {"uint32", basic('u', &u), std::nullopt},
        {"int64", basic('x', &x), Value(int64_t{-6})},
        {"uint64", basic('t', &t), std::nullopt},
        {"double", basic('d', &d), Value(0.5)},
        {"bool", basic('b', &b), Value(true)},
        {"string", basic('s', "text"), Value("text")},
        {"object path", basic('o', "/a/b"), std::nullopt},
        {"signature (nil)", basic('g', ""), Value()},
        {"signature, not empty", basic('g', "ii"), Value()},
        {"unix fd", basic('h', &pipeFds[0]), std::nullopt},
        {"bytes",
         raw_("ay", [](sd_bus_message* m) { return sd_bus_message_append_array(m, 'y', "ab", 2); }),
         Value(Data{'a', 'b'})},
        {"date",
         raw_("(d)", [](sd_bus_message* m) { return sd_bus_message_append(m, "(d)", 2.5); }),
         Value(Date{2.5})},
        {"array of strings",
         raw_("as", [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 1, "a"); }),
         std::nullopt},
        {"string dictionary",
         raw_("a{ss}",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "a{ss}", 1, "k", "v"); }),
         std::nullopt},
        {"structure",
         raw_("(is)", [](sd_bus_message* m) { return sd_bus_message_append(m, "(is)", 1, "s"); }),
         std::nullopt},
        {"variant in a variant",
         raw_("v",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "x", int64_t{1}); }),
         std::nullopt},
        {"array of values",
         raw_("av",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "av", 1, "x", int64_t{1}); }),
         Value(Array{int64_t{1}})},
        {"dictionary of values",
         raw_("a{sv}",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "k", "b", 0); }),
         Value(Dictionary{{"k", false}})},
    };
    sd_bus_error err = SD_BUS_ERROR_NULL;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken with the pipe and the client connection already open but before a message exists,
        // so both pipe ends are in this count and must be gone from the final one.
        if (fdsBefore < 0) fdsBefore = static_cast<int>(openDescriptors());
        sd_bus_message* m = nullptr;
        // Raw sd-bus calls can send types that a Value does not express. The member is the
        // selector with its colon turned into an underscore.
        ASSERT_GE(sd_bus_message_new_method_call(client.get(), &m, "com.zelmor.do.ZelmorTestLimits",
                                                 kRootObjectPath, kLimits.interfaceName().c_str(),
                                                 "echo_"),
                  0);
        MessagePtr call(m);
        // The body is a token, empty here as neither side has a delegate, then an array of
        // variants holding the arguments.
        ASSERT_GE(sd_bus_message_append_array(m, 'y', nullptr, 0), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'a', "v"), 0);
        ASSERT_GE(c.write(m), 0);
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call(client.get(), m, 5'000'000, &err, &reply);
        MessagePtr hold(reply);
        if (!c.back) {
            EXPECT_LT(r, 0) << "taken";
            EXPECT_TRUE(sd_bus_error_has_name(&err, errors::kInvalidArgument))
                << (err.name ? err.name : "");
        } else {
            ASSERT_GE(r, 0) << (err.message ? err.message : "");
            // A reply carries its token ahead of the result, so the token has to be read first to
            // bring the cursor to the variant.
            std::vector<uint8_t> token;
            ASSERT_TRUE(readToken(reply, token));
            Value got;
            ASSERT_GE(readVariant(reply, got), 0);
            EXPECT_EQ(got, *c.back);
        }
        // Resets the error as well as freeing it, so the next case starts from an empty one.
        sd_bus_error_free(&err);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    // The descriptor that travelled was closed with its message in the service.
    EXPECT_EQ(static_cast<int>(openDescriptors()), fdsBefore - 2);

    // Nesting: up to the limit round-trips, one more is refused before it is sent.
    auto conn = Connection::connect(loop, "ZelmorTestLimits", {}, nullptr);
    ASSERT_TRUE(conn);
    // The argument's own variant costs one container, each array level two (array, variant) and
    // each dictionary level three (array, entry, variant). With a limit of 13, say, that allows 6
    // array levels, 1 + 2 * 6, or 4 dictionary levels, 1 + 3 * 4.
    struct Depth {
        bool dictionaries;
        int levels;  // the most that is taken
    } depths[] = {{false, (kMaxArgumentDepth - 1) / 2}, {true, (kMaxArgumentDepth - 1) / 3}};
    for (const auto& dp : depths) {
        SCOPED_TRACE(dp.dictionaries ? "dictionaries" : "arrays");
        Value deepest = nested(dp.levels, dp.dictionaries);
        EXPECT_EQ(conn->call(kLimits, *kLimits.find("echo:"), {deepest}), deepest);
        try {
            conn->call(kLimits, *kLimits.find("echo:"), {nested(dp.levels + 1, dp.dictionaries)});
            ADD_FAILURE() << "sent";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), errors::kInvalidArgument);
        }
    }
    EXPECT_TRUE(conn->isValid());
    EXPECT_EQ(conn->call(kLimits, *kLimits.find("echo:"), {1}), Value(1));
    // The stop runs on the service's own loop. serverLoop points into that thread's stack, so it
    // must not be used once run has returned.
    serverLoop->post([&] { serverLoop->stop(); });
    server.join();
}

// A thread may call a service it serves itself: the blocking call answers it.
TEST(BusLimits, ACallToAServiceOnTheCallersOwnLoopIsAnswered) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    Service s(loop, "ZelmorTestLimits", kLimits, nullptr, echo());
    // Nothing here runs the loop, so the echo can only be served from within the blocking call.
    auto conn = Connection::connect(loop, "ZelmorTestLimits", {}, nullptr);
    ASSERT_TRUE(conn);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->call(kLimits, *kLimits.find("echo:"), {"me"}), Value("me"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A stopped bus daemon holds a new connection for the connect time-out, not minutes.
TEST(BusLimits, ConnectingToAStoppedBusTimesOut) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    // The kernel still completes a connect to the stopped daemon's listening socket, but no
    // handshake answer follows, so only a time-out can end the wait.
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    // These do not set the expected wait: the bound checked below comes from kConnectTimeoutUsec
    // alone, plus two seconds' slack.
    Connection::Timeouts slow{60.0, 60.0};
    EXPECT_THROW(Connection::connect(loop, "ZelmorTestLimits", slow, nullptr), Exception);
    auto took = std::chrono::steady_clock::now() - start;
    // Resumed before the bus object is torn down, as a stopped process acts on no ordinary signal
    // or request.
    kill(bus.pid(), SIGCONT);
    EXPECT_LT(took, std::chrono::microseconds(kConnectTimeoutUsec) + 2s);
}
