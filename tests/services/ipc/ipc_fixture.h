// What the service-client tests share: a private bus, a root prefix and a log capture
// file in a temporary directory, and a service on a thread of the test process for the
// cases the stand-in cannot play (a service that always fails).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "services/ipc/KORConnectionAuthenticator.h"
#include "support/PrivateBus.h"

class IpcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelmor-ipc-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("ZELMOR_ROOT", dir_.c_str(), 1);
        std::filesystem::create_directories(dir_ + "/run");  // where the boot time is recorded
        setenv("ZELMOR_LOG_CAPTURE", (dir_ + "/log").c_str(), 1);
        bus_ = std::make_unique<zelmor_test::PrivateBus>();
    }
    void TearDown() override {
        bus_.reset();
        // Lets this thread's connections see that the bus is gone.
        foundation::RunLoop::current().runUntil([] { return false; },
                                                std::chrono::milliseconds(20));
        unsetenv("ZELMOR_LOG_CAPTURE");
        unsetenv("ZELMOR_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string store() const { return dir_ + "/settings.plist"; }

    // Captured log lines whose text starts with `prefix`, as "<identity>\t...\t<text>".
    std::vector<std::string> logLines(const std::string& prefix) const {
        std::ifstream in(dir_ + "/log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            auto tab = line.rfind('\t');
            if (tab != std::string::npos && line.compare(tab + 1, prefix.size(), prefix) == 0)
                out.push_back(line);
        }
        return out;
    }

    // Runs the test thread's loop until `done` or five seconds pass.
    static bool spin(const std::function<bool()>& done) {
        return foundation::RunLoop::current().runUntil(done, std::chrono::milliseconds(5000));
    }

    std::string dir_;
    std::unique_ptr<zelmor_test::PrivateBus> bus_;
};

// A service handler that counts its calls and fails every one of them.
inline foundation::dobj::Service::Handler alwaysFailing(std::atomic<int>& calls) {
    return [&calls](const foundation::dobj::Selector&, const foundation::Array&,
                    const foundation::dobj::ChildConnection&) -> foundation::Value {
        ++calls;
        throw foundation::dobj::Exception("com.zelmor.test.AlwaysFails", "as told");
    };
}

// A service with the system's authentication on its own thread and run loop.
class ThreadService {
  public:
    using Handler = foundation::dobj::Service::Handler;
    ThreadService(std::string name, const foundation::dobj::Protocol& protocol, Handler handler) {
        std::promise<void> ready;
        thread_ = std::thread([&, name] {
            foundation::RunLoop loop;
            loop_ = &loop;
            KORConnectionAuthenticator auth;
            foundation::dobj::Service service(loop, name, protocol, &auth, handler);
            KORConnectionAuthenticator::protect(service);
            service_ = &service;
            ready.set_value();
            loop.run();
        });
        ready.get_future().wait();
    }
    // Posts a notification from the service's own connection, as its owner.
    void post(const std::string& name, const std::string& object,
              const foundation::Dictionary& userInfo = {}) {
        std::promise<void> done;
        loop_->post([&] {
            service_->post(name, object, userInfo);
            done.set_value();
        });
        done.get_future().wait();
    }

    ~ThreadService() {
        loop_->post([l = loop_] { l->stop(); });
        thread_.join();
    }

  private:
    std::thread thread_;
    foundation::RunLoop* loop_ = nullptr;
    foundation::dobj::Service* service_ = nullptr;
};
