// How a service takes its calls: a new peer's calls wait for its credentials without
// holding up anybody else, and a handler that calls its own service is told at once
// that no answer can come.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/loop/Connection.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "support/PrivateBus.h"

using namespace foundation;
using namespace foundation::dobj;
using namespace std::chrono_literals;

namespace {

const Protocol kLog("ZelmorTestLog", {
                                         {"record:", {{Type::String}}, Type::String, false},
                                         {"note:", {{Type::String}}, Type::Void, true},
                                     });

// A raw peer of its own on the bus, so that a test controls each message it sends.
class RawPeer {
  public:
    RawPeer() {
        sd_bus* raw = nullptr;
        if (sd_bus_open_system(&raw) >= 0) bus_.reset(raw);
    }
    explicit operator bool() const { return bus_ != nullptr; }

    // Sends `selector` with `text`; a two-way call's reply is kept by reply().
    bool send(const char* selector, const std::string& text) {
        const Selector* sel = kLog.find(selector);
        sd_bus_message* m = nullptr;
        if (!sel || sd_bus_message_new_method_call(bus_.get(), &m, "com.zelmor.do.ZelmorTestLog",
                                                   kRootObjectPath, kLog.interfaceName().c_str(),
                                                   memberForSelector(sel->name).c_str()) < 0)
            return false;
        MessagePtr msg(m);
        if (sd_bus_message_append_array(m, 'y', nullptr, 0) < 0 || appendArray(m, {text}) < 0)
            return false;
        if (sel->oneway) {
            sd_bus_message_set_expect_reply(m, 0);
            return sd_bus_send(bus_.get(), m, nullptr) >= 0;
        }
        answered_ = false;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_call_async(bus_.get(), &slot, m, &RawPeer::onReply, this, 10'000'000) < 0)
            return false;
        slot_.reset(slot);
        return true;
    }
    bool routed() { return zelmor_test::routedByDaemon(bus_.get()); }
    // The error name of the reply to the last two-way call, "" for a return; waits for
    // it.
    std::string reply() {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!answered_ && std::chrono::steady_clock::now() < until) {
            if (sd_bus_process(bus_.get(), nullptr) > 0) continue;
            sd_bus_wait(bus_.get(), 100'000);
        }
        return answered_ ? error_ : "<no reply>";
    }

  private:
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<RawPeer*>(userdata);
        const sd_bus_error* e = sd_bus_message_get_error(m);
        self->error_ = e && e->name ? e->name : "";
        self->answered_ = true;
        return 1;
    }
    BusPtr bus_;
    SlotPtr slot_;
    bool answered_ = false;
    std::string error_;
};

// A service on a thread of its own that records what it serves, in order; its loop can
// be held still while a test lines up messages for it.
class RecordingService {
  public:
    RecordingService() {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            RunLoop loop;
            loop_ = &loop;
            Service service(loop, "ZelmorTestLog", kLog, nullptr,
                            [this](const Selector&, const Array& args, const ChildConnection&) {
                                std::lock_guard<std::mutex> lock(lock_);
                                served_.push_back(args[0].asString());
                                grew_.notify_all();
                                return Value(args[0]);
                            });
            ready.set_value();
            loop.run();
        });
        ready.get_future().wait();
    }
    ~RecordingService() {
        release();
        loop_->post([l = loop_] { l->stop(); });
        thread_.join();
    }
    // Holds the service's loop until release().
    void hold() {
        std::promise<void> held;
        loop_->post([this, &held] {
            held.set_value();
            release_.get_future().wait();
        });
        held.get_future().wait();
    }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }
    // What was served once `count` calls were, or after ten seconds.
    std::vector<std::string> served(size_t count) {
        std::unique_lock<std::mutex> lock(lock_);
        grew_.wait_for(lock, 10s, [&] { return served_.size() >= count; });
        return served_;
    }

  private:
    std::thread thread_;
    RunLoop* loop_ = nullptr;
    std::promise<void> release_;
    bool released_ = false;
    std::mutex lock_;
    std::condition_variable grew_;
    std::vector<std::string> served_;
};

}  // namespace

// Before, the first call of a new peer waited for its credentials inside the dispatch,
// reading every message behind it meanwhile and serving them only afterwards.
TEST(ServiceDispatch, ANewPeersCallsWaitForItsCredentialsWhileOthersAreServed) {
    zelmor_test::PrivateBus bus;
    RecordingService svc;
    RawPeer known, fresh;
    ASSERT_TRUE(known && fresh);
    ASSERT_TRUE(known.send("record:", "known first"));
    ASSERT_EQ(known.reply(), "");  // its verdict is kept from now on

    svc.hold();
    const size_t held = Service::kMaxWaitingCalls;
    for (size_t i = 0; i < held; ++i) ASSERT_TRUE(fresh.send("note:", std::to_string(i)));
    ASSERT_TRUE(fresh.send("record:", "one too many"));
    ASSERT_TRUE(fresh.routed());
    ASSERT_TRUE(known.send("record:", "known again"));
    ASSERT_TRUE(known.routed());
    svc.release();

    EXPECT_EQ(fresh.reply(), errors::kLimitsExceeded);
    EXPECT_EQ(known.reply(), "");
    std::vector<std::string> expected{"known first", "known again"};
    for (size_t i = 0; i < held; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(svc.served(expected.size()), expected);
}

// A handler waiting for its own service would wait for its time-out: the service
// cannot take the call before the handler returns.
TEST(ServiceDispatch, AHandlerCallingItsOwnServiceFailsAtOnce) {
    zelmor_test::PrivateBus bus;
    RunLoop loop;
    std::unique_ptr<Connection> inner;
    Service s(loop, "ZelmorTestLog", kLog, nullptr,
              [&](const Selector&, const Array& args, const ChildConnection&) -> Value {
                  if (args[0] != Value("again")) return args[0];
                  try {
                      return inner->call(kLog, *kLog.find("record:"), {"inner"});
                  } catch (const Exception& e) {
                      return e.name();
                  }
              });
    inner = Connection::connect(loop, "ZelmorTestLog", {}, nullptr);
    auto outer = Connection::connect(loop, "ZelmorTestLog", {}, nullptr);
    ASSERT_TRUE(inner && outer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outer->call(kLog, *kLog.find("record:"), {"again"}), Value(errors::kWouldDeadlock));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Outside a handler the same connection is answered as before.
    EXPECT_EQ(inner->call(kLog, *kLog.find("record:"), {"me"}), Value("me"));
}
