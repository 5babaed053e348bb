// A local user without privileges against the system's bus services, for tests that
// run the hostile side as a process of its own.
//
//     zelmor_test::letAnybodyReach(bus);              // the private bus's socket folder
//     zelmor_test::Peer forger(true, [&] { ...; return 0; });   // as nobody
//     EXPECT_EQ(forger.wait(), 0);
//
// The peer is a fork of the test: it runs no other program, so it needs nothing from
// the checkout, which may lie where nobody cannot enter.
//
// postLargeNotice() sends a notification as anybody may: the bus daemon's own limit
// (32 MiB) is the only bound on its size, and its userInfo is made of many short texts,
// the costliest shape to read.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "PrivateBus.h"
#include "foundation/core/Value.h"
#include "foundation/loop/Bus.h"
#include "foundation/loop/NotificationCenter.h"

namespace zelmor_test {

inline constexpr uid_t kNobody = 65534;

// Lets an unprivileged process reach `bus`'s socket (its folder is the test's own).
inline bool letAnybodyReach(const PrivateBus& bus) {
    std::string socketDir =
        std::filesystem::path(bus.address().substr(strlen("unix:path="))).parent_path();
    return chmod(socketDir.c_str(), 0755) == 0;
}

// A forked process running `body`, as nobody when asked; its exit code is the answer
// (100: the privileges could not be dropped).
class Peer {
  public:
    Peer(bool asNobody, std::function<int()> body) {
        pid_ = fork();
        if (pid_ == 0) {
            if (asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(100);
            _exit(body());
        }
    }
    ~Peer() { wait(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    int wait() {
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return code_;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }

  private:
    pid_t pid_ = -1;
    int code_ = -1;
};

// A bus connection of the calling process, not attached to any loop.
inline foundation::dobj::BusPtr rawBus() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    return foundation::dobj::BusPtr(raw);
}

// The size of the forged notices the tests send: just under what the bus daemon carries.
inline constexpr size_t kLargeNoticeBytes = 31'500'000;

// Sends, on `bus`, the notification `name` with `object` and a userInfo of `fields` plus
// "padding", an array of short texts that takes the message to about `bytes`; to
// `destination` alone when one is given. False when it could not be sent.
inline bool postLargeNotice(sd_bus* bus, const std::string& name, const std::string& object,
                            const foundation::Dictionary& fields, size_t bytes,
                            const std::string& destination = {}) {
    using C = foundation::dobj::NotificationCenter;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus, &raw, C::kPath, C::kInterface, C::kMember) < 0) return false;
    foundation::dobj::MessagePtr m(raw);
    if (!destination.empty() && sd_bus_message_set_destination(raw, destination.c_str()) < 0)
        return false;
    int r = sd_bus_message_append(raw, "ss", name.c_str(), object.c_str());
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
    for (auto it = fields.begin(); r >= 0 && it != fields.end(); ++it) {
        r = sd_bus_message_open_container(raw, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(raw, 's', it->first.c_str());
        if (r >= 0) r = foundation::dobj::appendVariant(raw, it->second, 2);
        if (r >= 0) r = sd_bus_message_close_container(raw);
    }
    // Each element: the variant's signature (3 bytes), a length word and 16 characters
    // with their NUL: 24 bytes, as they fall aligned one after another.
    constexpr size_t kElementBytes = 24;
    if (r >= 0) r = sd_bus_message_open_container(raw, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(raw, 's', "padding");
    if (r >= 0) r = sd_bus_message_open_container(raw, 'v', "av");
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "v");
    for (size_t n = 0; r >= 0 && n < bytes / kElementBytes; ++n)
        r = sd_bus_message_append(raw, "v", "s", "0123456789abcdef");
    for (int close = 0; r >= 0 && close < 4; ++close) r = sd_bus_message_close_container(raw);
    if (r < 0) return false;
    return sd_bus_send(bus, raw, nullptr) >= 0 && sd_bus_flush(bus) >= 0;
}

}  // namespace zelmor_test
