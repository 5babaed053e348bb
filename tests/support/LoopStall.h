// What a load costs a process's loop and memory, for tests that compare a loaded window
// with a quiet one measured in the same test.
//
//     zelmor_test::LoopStallMeter meter(loop, 10ms);   // a repeating timer on the loop
//     ... run the loop through the window ...
//     double ms = meter.worstMs();                      // the longest it came late
//     double cpu = meter.cpuMs();                       // the loop thread's CPU time
//     meter.restart();
//
// resetPeakRss() and peakRssMb() read the process's high-water mark of resident memory
// (VmHWM), which resetPeakRss() sets back to the present size.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "foundation/loop/RunLoop.h"

namespace zelmor_test {

class LoopStallMeter {
  public:
    LoopStallMeter(foundation::RunLoop& loop, std::chrono::milliseconds period)
        : period_(period),
          last_(std::chrono::steady_clock::now()),
          start_(last_),
          cpuStart_(threadCpuMs()),
          timer_(loop.addTimer(
              period, [this] { tick(); }, period)) {}
    LoopStallMeter(const LoopStallMeter&) = delete;
    LoopStallMeter& operator=(const LoopStallMeter&) = delete;

    // Forgets what was measured; the window starts now.
    void restart() {
        worst_ = {};
        ticks_ = 0;
        last_ = start_ = std::chrono::steady_clock::now();
        cpuStart_ = threadCpuMs();
    }
    // How much later than its period the latest tick came, at worst, in milliseconds.
    double worstMs() const { return std::chrono::duration<double, std::milli>(worst_).count(); }
    int ticks() const { return ticks_; }
    // CPU time the calling thread (the loop's) used since the window started: what the
    // load cost the loop itself, whatever else the machine was doing.
    double cpuMs() const { return threadCpuMs() - cpuStart_; }
    // How long the window has lasted.
    double elapsedMs() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    }
    // One line for a test's output: "worst lateness W ms, loop CPU C ms in E ms".
    std::string summary() const {
        return "worst lateness " + std::to_string(worstMs()) + " ms, loop CPU " +
               std::to_string(cpuMs()) + " ms in " + std::to_string(elapsedMs()) + " ms";
    }

  private:
    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }

    void tick() {
        auto now = std::chrono::steady_clock::now();
        worst_ = std::max(worst_, now - last_ - period_);
        last_ = now;
        ++ticks_;
    }

    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::time_point start_;
    double cpuStart_;
    std::chrono::steady_clock::duration worst_{};
    int ticks_ = 0;
    foundation::EventSource timer_;
};

inline bool resetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// The high-water mark in MiB; -1 when it cannot be read.
inline double peakRssMb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

}  // namespace zelmor_test
