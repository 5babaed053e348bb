// Many asynchronous calls at once to a service that is up but busy: the bus lets a
// connection wait for only so many replies (128 by default) and refuses the rest with
// LimitsExceeded. Every call must still get its own answer, on the one connection.
#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include "ipc_fixture.h"
#include "services/ipc/KORGlobalSettingsClient.h"

using namespace foundation;
using Reply = ZelmorDistantObject::Reply;

namespace {

constexpr const char* kBusyService = "ZelmorTestBusy";
constexpr int kCalls = 200;

}  // namespace

TEST_F(IpcTest, CallsPastTheBussLimitOfWaitingRepliesAllGetTheirAnswers) {
    // The private bus keeps dbus-daemon's default limit; the second bus allows far less
    // than the client would keep in flight, so that only its refusals can teach it.
    std::string lowLimit = dir_ + "/low-limit.conf";
    std::ofstream(lowLimit) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                               "Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/"
                               "busconfig.dtd\">\n<busconfig>\n  <include>" ZELMOR_SOURCE_DIR
                               "/tests/support/private-bus.conf</include>\n"
                               "  <limit name=\"max_replies_per_connection\">16</limit>\n"
                               "</busconfig>\n";
    for (bool low : {false, true}) {
        SCOPED_TRACE(low ? "a bus that allows 16 waiting replies" : "the default limit");
        std::optional<zelmor_test::PrivateBus> ownBus;
        if (low) ownBus.emplace(lowLimit);
        // The service answers each key with its number, once it is let go: until then
        // every call waits at the bus.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> served{0};
        ThreadService svc(
            kBusyService, korGlobalSettingsProtocol(),
            [&](const dobj::Selector&, const Array& args, const dobj::ChildConnection&) -> Value {
                if (served++ == 0) released.wait();
                return Value(int64_t{std::stoll(args.at(0).stringOr("-1"))});
            });
        ZelmorDistantObject client(kBusyService, kKORGlobalSettingsProtocol, "");
        std::vector<std::optional<Reply>> got(kCalls);
        for (int i = 0; i < kCalls; ++i)
            client.invokeAsync("integerForKey:", {std::to_string(i)},
                               [&got, i](Reply r) { got[i] = std::move(r); });
        dobj::Connection* connection = client.connection();
        ASSERT_TRUE(connection);
        const uint64_t made = dobj::Connection::connectionsMade();
        // Everything sent so far has reached the bus (or been refused by it) before the
        // service is let go.
        ASSERT_TRUE(zelmor_test::routedByDaemon(connection->bus()));
        release.set_value();
        ASSERT_TRUE(RunLoop::current().runUntil(
            [&] {
                for (const auto& g : got)
                    if (!g) return false;
                return true;
            },
            std::chrono::seconds(20)));
        int refused = 0;
        for (int i = 0; i < kCalls; ++i) {
            if (got[i]->exception) {
                ++refused;
                continue;
            }
            EXPECT_EQ(got[i]->value, Value(int64_t{i}));
        }
        EXPECT_EQ(refused, 0) << "calls answered with an exception";
        EXPECT_EQ(served.load(), kCalls);
        EXPECT_EQ(dobj::Connection::connectionsMade(), made) << "the shared connection was dropped";
        EXPECT_FALSE(client.recentException());
    }
}
