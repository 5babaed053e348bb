// Recorded downloads replayed through qov-replay, with the project's rule file and
// block-page templates installed where the engine looks for them by default.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Handed to the child process, so that the ZELMOR_ROOT set in SetUp reaches the tool.
extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path kTool = fs::path(ZELMOR_BINARY_DIR) / "tests/tools/qov-replay";
const fs::path kFixtures = fs::path(ZELMOR_SOURCE_DIR) / "tests/webengine/fixtures";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes the server sent in a transcript, in order.
std::string serverBytes(const std::string& transcript) {
    std::string out;
    size_t at = 0;
    while (at < transcript.size()) {
        size_t eol = transcript.find('\n', at);
        std::string header = transcript.substr(at, eol - at);
        at = eol + 1;
        if (header.size() < 3) continue;  // CE, SE
        // The count starts at the third character of the header: "S 5" announces five raw bytes
        // behind the line end. Client blocks have to be stepped over by their count as well, since
        // their bytes may hold line feeds that would look like the end of a header.
        size_t n = std::stoul(header.substr(2));
        if (header[0] == 'S') out += transcript.substr(at, n);
        at += n;
    }
    return out;
}

class Replay : public testing::Test {
  protected:
    void SetUp() override {
        // Skips before dir_ is set. TearDown still runs after a skip, which is why it checks for
        // an empty path before removing anything.
        if (!fs::exists(kTool)) GTEST_SKIP() << "qov-replay is not built";
        dir_ = fs::temp_directory_path() / ("content-replay-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "opt/zelmor/share/magic");
        fs::copy_file(fs::path(ZELMOR_SOURCE_DIR) / "resources/magic/magic.mime",
                      dir_ / "opt/zelmor/share/magic/magic.mime");
        fs::copy(fs::path(ZELMOR_SOURCE_DIR) / "resources/blockpage",
                 dir_ / "opt/zelmor/share/blockpage");
        fs::create_directories(dir_ / "out");
        setenv("ZELMOR_ROOT", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZELMOR_ROOT");
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs the tool and returns its exit status, or -1 when it could not be started or did not
    // exit normally, so a crash cannot pass for 0.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), kTool.string());
        args.push_back("--out");
        args.push_back((dir_ / "out").string());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and stay unchanged until the child is started. The null behind them ends the list for
        // posix_spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out(const char* name) { return readFile(dir_ / "out" / name); }
    // Picks the log lines that start with the kind and a blank. The blank keeps a longer word with
    // the same beginning from counting as this kind.
    static std::vector<std::string> events(const std::string& log, const std::string& kind) {
        std::vector<std::string> found;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kind + " ", 0) == 0) found.push_back(line);
        return found;
    }

    fs::path dir_;
};

TEST_F(Replay, DownloadCarryingTheMarkerGetsTheBlockPage) {
    ASSERT_EQ(run({"--block-scan", "ZELMOR-REPLAY-MARKER",
                   (kFixtures / "download-marker-curl-nginx.transcript").string()}),
              0);
    // rfind with position 0 tests only the start of the text, so the block page must be the first
    // thing the client gets. The next check makes sure that no part of the download holding the
    // marker came after it.
    std::string toClient = out("to_client.bin");
    EXPECT_EQ(toClient.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << toClient.substr(0, 200);
    EXPECT_EQ(toClient.find("ZELMOR-REPLAY-MARKER"), std::string::npos);
    std::string log = out("events.log");
    EXPECT_EQ(events(log, "scan").size(), 1u) << log;
    EXPECT_EQ(events(log, "block").size(), 1u) << log;
}

TEST_F(Replay, MediaDownloadIsNeverHeldForAScan) {
    const fs::path transcript = kFixtures / "media-flv-curl-nginx.transcript";
    // Fed as a network delivers it; the first bytes of the file would block it if scanned.
    ASSERT_EQ(run({"--segment", "1460", "--block-scan", "FLV", transcript.string()}), 0);
    // Compares inside EXPECT_TRUE, so a mismatch does not print two whole media files. The client
    // must get exactly the bytes the server sent, headers included.
    EXPECT_TRUE(out("to_client.bin") == serverBytes(readFile(transcript)));
    std::string log = out("events.log");
    EXPECT_TRUE(events(log, "scan").empty()) << log;
}

}  // namespace
