// Rollsetter: the installation deployer's stand-in for tests and the demo (options in
// Options.h, commands in ScriptedController.h). With --ui it serves the installation
// status service, writes "ready" on standard output once the service is registered,
// and runs until the service is shut down (by a front-end's shutdownService), its
// command FIFO ends, or SIGTERM or SIGINT.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Options.h"
#include "ScriptedController.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

using foundation::RunLoop;

namespace {

std::string ownFolder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// Reads line commands from a FIFO on the loop; its end (or a read error) calls `done`.
class CommandReader {
  public:
    CommandReader(RunLoop& loop, const std::string& path, ScriptedController& controller,
                  std::function<void()> done)
        : controller_(controller), done_(std::move(done)) {
        fd_ = foundation::UniqueFd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) throw std::runtime_error("cannot open " + path);
        source_ = loop.addIo(fd_.get(), EPOLLIN, [this](uint32_t) { readSome(); });
    }

  private:
    void readSome() {
        char buf[512];
        ssize_t n = read(fd_.get(), buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            source_.reset();
            done_();
            return;
        }
        pending_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!controller_.command(line))
                fprintf(stderr, "Rollsetter: unknown command \"%s\"\n", line.c_str());
        }
        // A command is a short line; anything this long without an end is not one.
        if (pending_.size() > 4096) pending_.clear();
    }

    ScriptedController& controller_;
    std::function<void()> done_;
    foundation::UniqueFd fd_;
    foundation::EventSource source_;
    std::string pending_;
};

int runWithStatusService(const Options& options) {
    RunLoop& loop = RunLoop::current();
    ScriptedController controller(options.object.empty() ? ownFolder() : options.object);
    QOVInstallationStatusService service(options.serviceName, controller);
    controller.attach(&service);
    auto term = loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(0); });
    auto intr = loop.addSignal(SIGINT, [&](const signalfd_siginfo&) { loop.stop(0); });
    service.startServer();
    // The service thread sets one of the two flags within its set-up.
    while (!service.serviceStarted() && service.runLoopShouldKeepRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!service.serviceStarted()) {
        fprintf(stderr, "Rollsetter: the status service %s did not start\n",
                options.serviceName.c_str());
        return 1;
    }
    // The service ends when the front-end shuts it down; so does the stand-in.
    std::thread watcher([&] {
        service.waitForServiceCompletion();
        loop.post([&] { loop.stop(0); });
    });
    std::unique_ptr<CommandReader> commands;
    if (!options.commands.empty())
        commands = std::make_unique<CommandReader>(loop, options.commands, controller,
                                                   [&] { loop.stop(0); });
    size_t next = 0;
    foundation::EventSource stepTimer;
    if (!options.script.empty()) {
        auto every = std::chrono::milliseconds(options.stepMs);
        stepTimer = loop.addTimer(
            every,
            [&] {
                const Step& step = options.script[next++];
                if (step.progress) controller.setProgress(*step.progress);
                controller.changeState(step.state);
                if (next == options.script.size()) {
                    controller.setComplete();
                    stepTimer.reset();
                }
            },
            every);
    }
    printf("ready\n");
    fflush(stdout);
    int code = loop.run();
    controller.release();
    service.shutdownStatusServer();
    watcher.join();
    return code;
}

// An update installation as the install helper sees it: progress on standard
// output, "Optimizing" for the last phase, then the outcome the switches ask for.
int runInstallation(const Options& options) {
    for (int percent : {10, 50, 90}) {
        printf("Installing %d%%\n", percent);
        fflush(stdout);
    }
    if (!options.payload.empty()) {
        namespace fs = std::filesystem;
        fs::copy(options.payload, options.root,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    printf("Optimizing\n");
    fflush(stdout);
    if (!options.after.empty()) {
        std::string line;
        std::getline(std::ifstream(options.after), line);
        printf("Finishing\n");
        fflush(stdout);
        std::ofstream(options.after + ".done") << "done\n";
    }
    if (options.signal != 0) {
        signal(options.signal, SIG_DFL);
        raise(options.signal);
    }
    return options.exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error = parseOptions(argc, argv, options);
    if (!error.empty()) {
        fprintf(stderr, "Rollsetter: %s\n%s\n", error.c_str(), usage().c_str());
        return 2;
    }
    try {
        if (options.ui) return runWithStatusService(options);
        // Without a front-end the installation is told on standard output only.
        return runInstallation(options);
    } catch (const std::exception& e) {
        fprintf(stderr, "Rollsetter: %s\n", e.what());
        return 1;
    }
}
