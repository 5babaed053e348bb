// qov-replay: plays a recorded exchange through one web engine; see --help.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "replay/Options.h"
#include "replay/Replayer.h"
#include "replay/Transcript.h"

namespace {

// A failed open needs no check of its own: the stream stays in its failed state and the result is
// false. The flush brings out errors of buffered writes before the answer is given.
bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = replay::parseOptions(argc, argv, error);
    if (!options) {
        std::cerr << "qov-replay: " << error << "\n" << replay::usageText();
        return 1;
    }
    // Handled before the transcript is opened, since --help is accepted without one.
    if (options->help) {
        std::cout << replay::usageText();
        return 0;
    }
    std::vector<replay::Record> records;
    if (!replay::loadTranscript(options->transcript, records, error)) {
        std::cerr << "qov-replay: " << error << "\n";
        return 1;
    }
    std::filesystem::path dir(options->outDir);
    std::error_code ec;
    // The error code keeps this from throwing; a folder that could not be made shows as the failed
    // open of events.log below.
    std::filesystem::create_directories(dir, ec);
    std::ofstream events(dir / "events.log", std::ios::trunc);
    if (!events) {
        std::cerr << "qov-replay: cannot write " << (dir / "events.log").string() << "\n";
        return 1;
    }
    try {
        replay::Replayer replayer(*options, events);
        replayer.play(records);
        // The event log is flushed here as well, so that a failed write of it ends in exit code 1.
        if (!writeFile(dir / "to_server.bin", replayer.toServer()) ||
            !writeFile(dir / "to_client.bin", replayer.toClient()) || !events.flush()) {
            std::cerr << "qov-replay: cannot write the output files in " << dir.string() << "\n";
            return 1;
        }
        // Checked after the output files are written, so exit code 3 still leaves a full set to
        // look at.
        if (replayer.refusedBytes() > 0) {
            std::cerr << "qov-replay: the engine refused " << replayer.refusedBytes() << " bytes\n";
            return 3;
        }
    } catch (const std::exception& e) {
        std::cerr << "qov-replay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
