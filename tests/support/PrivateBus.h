// A private dbus-daemon for one test, standing in for the system bus: it listens on a
// socket in a fresh temporary directory and DBUS_SYSTEM_BUS_ADDRESS points at it for
// as long as the object lives (child processes started meanwhile inherit it).
//
//     PrivateBus bus;                      // or PrivateBus bus(configPath);
//     ... start services and clients ...
//
// The daemon is ended by its pid when the object goes. Uses the config
// tests/support/private-bus.conf (anybody may own names and send anything) unless given
// another; kProductPolicyBus is the system bus's deny-by-default rules with the
// product's policy file on top.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "ChildProcess.h"

#ifndef ZELMOR_SOURCE_DIR
#error "PrivateBus.h needs ZELMOR_SOURCE_DIR (set for every zelmor_gtest program)"
#endif

namespace zelmor_test {

inline constexpr const char* kProductPolicyBus = ZELMOR_SOURCE_DIR "/tests/support/policy-bus.conf";

// Returns once the bus daemon has passed on everything `bus` sent so far: a round trip
// to the daemon, which handles each peer's messages in order. False on a failure.
inline bool routedByDaemon(sd_bus* bus) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", &err, nullptr, "");
    sd_bus_error_free(&err);
    return r >= 0;
}

class PrivateBus {
  public:
    explicit PrivateBus(std::string config = ZELMOR_SOURCE_DIR "/tests/support/private-bus.conf") {
        char tmpl[] = "/tmp/zelmor-bus-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        address_ = "unix:path=" + dir_ + "/bus";
        // The daemon prints its address once it listens.
        StartedChild child = startChildReadingLine(
            {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config,
             "--address=" + address_, "--print-address=3"},
            3);
        pid_ = child.pid;
        const std::string& line = child.firstLine;
        if (line.empty()) {
            stop();
            throw std::runtime_error("dbus-daemon did not start");
        }
        const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old) saved_ = old, hadSaved_ = true;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~PrivateBus() {
        stop();
        if (hadSaved_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

  private:
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    std::string dir_;
    std::string address_;
    std::string saved_;
    bool hadSaved_ = false;
    pid_t pid_ = -1;
};

}  // namespace zelmor_test
