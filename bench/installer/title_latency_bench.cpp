// Time from a state change in the deployer to the new title in the installer's
// window, through the update notice ("Notice") and, for the same changes made
// without a notice, through the 1 s progress poll ("Poll"), in one run against the
// stand-in deployer on a private bus, on Qt's offscreen platform. Each benchmark
// reports the median milliseconds as "median_ms"; the poll is the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/core/UniqueFd.h"
#include "installer/QOVAppDelegate.h"
#include "installer/QtWait.h"
#include "support/PrivateBus.h"

namespace {

struct Installation {
    Installation() {
        char tmpl[] = "/tmp/zelmor-bench-installer-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        setenv("ZELMOR_ROOT", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/run");
        std::filesystem::create_directories(dir + "/fifo");
        std::string fifo = dir + "/fifo/commands";
        if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        // Linux opens a FIFO for reading and writing at once even with no other end open; a
        // non-blocking open for writing alone would fail with ENXIO until the deployer had its end
        // open.
        commands = foundation::UniqueFd(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        bus = std::make_unique<zelmor_test::PrivateBus>();
        InstallerEnvironment env;
        env.bundlePath = ZELMOR_BINARY_DIR "/standins/rollsetter";
        env.resourcesDirectory = ZELMOR_SOURCE_DIR "/resources/installer";
        env.preferredLanguages = {"en"};
        env.launcher = RollsetterLauncher({}, {"--commands", fifo});
        env.terminate = [] {};
        delegate = std::make_unique<QOVAppDelegate>(std::move(env));
        delegate->applicationDidFinishLaunching();
        delegate->startInstall();
        if (!waitFor([&] { return delegate->connected(); }, 10000))
            throw std::runtime_error("the stand-in deployer did not start");
        title = delegate->window()->findChild<QLabel*>("progressTextField");
    }
    // The delegate quits and is destroyed while the FIFO and the bus still exist; both go after
    // it.
    ~Installation() {
        delegate->quit();
        delegate.reset();
        commands = {};
        bus.reset();
        unsetenv("ZELMOR_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static bool waitFor(const std::function<bool()>& done, int ms) {
        return static_cast<bool>(zelmor_test::waitUntil(done, std::chrono::milliseconds(ms),
                                                        "the installer window", turnQtEvents));
    }

    // Milliseconds from the command to the title of `state`.
    double change(const char* verb, int state) {
        std::string line = std::string(verb) + " " + std::to_string(state) + "\n";
        QString expected = QString::fromUtf8(getNameForState(state)) + "...";
        QElapsedTimer t;
        t.start();
        // So short a line is written to a FIFO whole or not at all, so a full FIFO shows up as a
        // failed write and not as half a command.
        if (write(commands.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write");
        // The limit leaves room for several rounds of the 1 s poll before a change counts as lost.
        if (!waitFor([&] { return title->text() == expected; }, 5000))
            throw std::runtime_error("no title");
        return static_cast<double>(t.nsecsElapsed()) / 1e6;
    }

    std::string dir;
    foundation::UniqueFd commands;
    std::unique_ptr<zelmor_test::PrivateBus> bus;
    std::unique_ptr<QOVAppDelegate> delegate;
    QLabel* title = nullptr;
};

Installation* gInstallation = nullptr;

void measure(benchmark::State& state, const char* verb) {
    std::vector<double> ms;
    int next = kInstallerStateInstalling;
    for (auto _ : state) {
        // Switching between two states makes each change ask for a title other than the one
        // showing; asking for the same state twice would end the wait at once with a time near
        // zero.
        next = next == kInstallerStateInstalling ? kInstallerStateValidating
                                                 : kInstallerStateInstalling;
        ms.push_back(gInstallation->change(verb, next));
    }
    // Only the element at size / 2 has to be in its sorted place: with 40 samples that is index
    // 20, the 21st smallest.
    std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
    state.counters["median_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
}

void BM_TitleByNotice(benchmark::State& state) {
    measure(state, "state");
}
void BM_TitleByPoll(benchmark::State& state) {
    measure(state, "quiet");
}

// Both counts are even, so a benchmark that starts with Validating ends on Installing, and the
// next one again starts with a change of title.
BENCHMARK(BM_TitleByNotice)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleByPoll)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this variable when the QApplication is constructed, so it is set first; a platform
    // chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Declared after app, so it is destroyed before it: the widgets inside need a living
    // QApplication.
    Installation installation;
    gInstallation = &installation;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
