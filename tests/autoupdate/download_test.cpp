// Downloads against a scripted HTTP server (and a scripted proxy) on 127.0.0.1, and
// local copies.
#include "autoupdate/fetch/Download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FuseShare.h"
#include "UpdateFixture.h"
#include "autoupdate/catalogue/Catalogue.h"
#include "autoupdate/fetch/AutoUpdateUtility.h"
#include "autoupdate/fetch/ShareOwner.h"
#include "autoupdate/settings/UpdateKeys.h"
#include "support/StandinProcess.h"

namespace {

using namespace autoupdate;
namespace fs = std::filesystem;
using update_test::RootDir;
using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";

// ZELMOR_SOURCE_DIR is a string literal joined to the next one at compile time, so the scripts are
// found in the source tree whatever folder the tests are run from.
std::string scriptPath(const char* name) {
    return std::string(ZELMOR_SOURCE_DIR "/tests/autoupdate/") + name;
}

// A file that cannot be opened gives an empty string, not an error, so a missing download shows as
// differing content. Binary mode keeps the bytes as they are.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Bytes that differ from block to block, so that a block written twice or skipped
// shows.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    // 251 is prime, so within 4096 bytes the values repeat only after 251 steps, and i / 4096
    // shifts the sequence by one in each further run of 4096. Byte 0 is 0, while byte 4096 is
    // (4096 * 131 + 1) % 251 = 190, so a piece written at the wrong place does not match.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    return s;
}

uint32_t keyed(const std::string& bytes) {
    return catalogueChecksum(bytes, updateKeys().catalogue);
}

// JSON text of a string, as the scripts log it.
std::string quoted(const std::string& text) {
    // Only quotes and backslashes are escaped, which is enough for the texts searched for here. A
    // control character would stay raw and not match a log line that writes it as an escape. The
    // name "a" with its quotes comes out as \"a\" between two outer quotes.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A scripted peer (server or proxy) with its request log.
class Peer {
  public:
    Peer(const RootDir& root, const std::string& name, const char* script,
         std::vector<std::string> args)
        : log_(root / (name + ".log")) {
        std::string portFile = root / (name + ".port");
        // The script path has to be the interpreter's first argument. The caller's own options
        // follow it, and the log and port file options come last.
        args.insert(args.begin(), scriptPath(script));
        args.insert(args.end(), {"--log", log_, "--port-file", portFile});
        process_ = std::make_unique<zelmor_test::StandinProcess>(kPython, args);
        // The port file is read once, without waiting, so the process object must not be finished
        // constructing before the script has written the file. An empty text makes std::stoi
        // throw, which fails the test at once instead of leaving port 0.
        port_ = std::stoi(readFile(portFile));
    }
    int port() const { return port_; }
    // Waits until a logged line holds `text` (the peer writes its log as it goes).
    bool waitFor(const std::string& text) const {
        return zelmor_test::waitUntil(
            [&] {
                // The log is read afresh on each round, since the peer keeps adding to it. A line
                // still missing after ten seconds ends the wait as a failure.
                for (const auto& line : lines())
                    if (line.find(text) != std::string::npos) return true;
                return false;
            },
            std::chrono::seconds(10), "a logged line with " + text);
    }
    // Every logged line: the requests, each logged before it is answered, and the
    // server's "finished" lines, logged once an answer is done.
    std::vector<std::string> lines() const { return RootDir::readLines(log_); }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start of the line, so this is a "starts
        // with" test. A request that merely mentions the word further on is still counted.
        for (auto& line : lines())
            if (line.rfind("{\"finished\"", 0) != 0) out.push_back(line);
        return out;
    }
    // Logged requests holding `"key": value`.
    size_t count(const std::string& key, const std::string& value) const {
        // Counts lines, not occurrences: each line adds 0 or 1. The value is quoted too, so only
        // JSON strings match, and the separator must be a colon and one blank. count("target",
        // "/big") searches for "target": "/big".
        size_t n = 0;
        for (const auto& line : requests())
            n += line.find(quoted(key) + ": " + quoted(value)) != std::string::npos;
        return n;
    }
    size_t countWith(const std::string& key) const {
        // Matches the key with whatever value follows it, for checks that a header was sent or
        // left out regardless of its content.
        size_t n = 0;
        for (const auto& line : requests()) n += line.find(quoted(key) + ": ") != std::string::npos;
        return n;
    }

  private:
    std::string log_;
    std::unique_ptr<zelmor_test::StandinProcess> process_;
    int port_ = 0;
};

// The order of the members matters: dest is built from root, so root comes first. Members are
// destroyed in reverse, so the server process goes before the folder that holds its script and
// log.
class DownloadTest : public ::testing::Test {
  protected:
    RootDir root;
    std::string dest = root / "out/file";
    std::unique_ptr<Peer> server;
    std::unique_ptr<Downloader> downloader;

    void SetUp() override {
        // The folder of dest has to exist beforehand: the downloader does not make it, as the
        // "destination folder missing" case of the local copies shows.
        fs::create_directories(root / "out");
        DownloadSettings s;
        // Short enough for a test, long enough for a loaded machine; the stall test
        // shortens its own.
        s.limits.connect = std::chrono::seconds(10);
        s.limits.lowSpeedTime = std::chrono::seconds(10);
        s.vendorHosts = {"localhost"};
        // Shows up as v="9.9" in the User-Agent that CredentialsStayWithTheirHost looks for.
        s.version = "9.9";
        downloader = std::make_unique<Downloader>(s);
    }

    // Starts the server with `routes` (the JSON object of the script's "routes").
    void serve(const std::string& routes) {
        // The script file must be complete before the process starts, because its path is handed
        // over on the command line. Calling serve again replaces the server and with it the port,
        // so URLs have to be built afterwards.
        std::string script = root / "script.json";
        RootDir::write(script, "{\"routes\": " + routes + "}");
        server = std::make_unique<Peer>(root, "server", "scripted_http_server.py",
                                        std::vector<std::string>{"--script", script});
    }
    // Needs a running server: without an earlier serve() the pointer is null. Passing "localhost"
    // reaches the same server under a name the downloader treats as another host.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(server->port()) + path;
    }

    // What one transfer left behind: the return code, the result words, and a tally of the
    // progress callback. Calls with 0 bytes are counted apart, because they report no data but
    // still let the caller abort.
    struct Outcome {
        int code;
        UrlGetResult result;
        uint64_t progressBytes = 0;
        int zeroCalls = 0;
    };
    // Runs one transfer with the fixture's downloader. The wrapper tallies each progress call
    // before asking the test's own answer, so a call that aborts is counted as well. Without an
    // answer function it returns 0, which lets the transfer go on. An empty destination becomes
    // dest.
    Outcome get(UrlGetRequest r, std::function<uint8_t(uint32_t)> answer = nullptr) {
        if (r.destination.empty()) r.destination = dest;
        Outcome o{};
        UrlProgress progress = [&](uint32_t bytes) -> uint8_t {
            o.progressBytes += bytes;
            o.zeroCalls += bytes == 0;
            return answer ? answer(bytes) : 0;
        };
        o.code = downloader->get(r, progress, o.result);
        return o;
    }
    // Leaves everything but the source at the defaults of UrlGetRequest. Tests of local copies
    // have to set http to false themselves.
    UrlGetRequest request(const std::string& source) {
        UrlGetRequest r;
        r.source = source;
        return r;
    }
};

TEST_F(DownloadTest, BodiesAreCheckedWhileWritten) {
    // Two whole blocks and a partial one, so the checksum has to carry over block borders and the
    // last write is a short one.
    std::string body = pattern(2 * kTransferBlock + 12345);
    std::string file = root / "body.bin";
    RootDir::write(file, body);
    std::string big = root / "big.bin";
    // 32 MiB is far more than the socket buffers hold. If the client stops after some 100 bytes,
    // the server cannot have sent everything, which the check for an incomplete answer at the end
    // relies on.
    RootDir::write(big, pattern(32u << 20));
    std::string small = root / "small.bin";
    RootDir::write(small, pattern(2000));
    serve(R"({"/file": [{"file": ")" + file + R"("}], "/big": [{"file": ")" + big +
          R"("}], "/small": [{"file": ")" + small + R"("}], "/empty": [{"body": ""}]})");
    const uint32_t size = static_cast<uint32_t>(body.size());
    const uint32_t sum = keyed(body);

    // Size and checksum are left unchecked only when both are 0 and listed is false. As soon as
    // one is set, or the entry is listed, a 0 in the other is a real value: size 0 makes the first
    // byte one too many, and so taken is 1. With size 100 the transfer stops at byte 101, and with
    // a bound of 1024 at byte 1025.
    struct Case {
        const char* name;
        std::string path;
        uint32_t checksum, size;
        uint64_t maxBytes;
        int code;
        uint32_t word;
        int64_t fileSize;  // -1: no file
        bool listed = false;
        uint64_t taken = 0;  // bytes handed to the progress callback, when it failed
    };
    // Whatever did not check out is removed: nothing of it stays in the cache.
    const std::vector<Case> cases = {
        {"right", "/file", sum, size, 0, 0, 0, size},
        {"unchecked", "/file", 0, 0, 0, 0, 0, size},
        {"wrong checksum", "/file", sum ^ 1, size, 0, 1, 5, -1},
        {"shorter than listed", "/file", sum, size + 1, 0, 1, 5, -1},
        {"size alone is checked", "/file", 0, size, 0, 1, 5, -1},
        {"checksum alone is checked", "/file", sum, 0, 0, 1, 5, -1, false, 1},
        {"oversized: stopped at size + 1", "/big", 77, 100, 0, 1, 5, -1, false, 101},
        // A catalogue entry of size 0 and checksum 0 is an empty file, not an
        // unchecked one: its first byte is one too many.
        {"listed with size and checksum 0", "/big", 0, 0, 0, 1, 5, -1, true, 1},
        {"listed, empty and right", "/empty", keyed(""), 0, 0, 0, 0, 0, true},
        {"unchecked file past its bound", "/small", 0, 0, 1024, 1, 5, -1, false, 1025},
        {"unchecked file within its bound", "/small", 0, 0, 2000, 0, 0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left, so that the check for the file speaks of this
        // transfer alone.
        fs::remove(dest);
        UrlGetRequest r = request(url(c.path));
        r.checksum = c.checksum;
        r.size = c.size;
        r.maxBytes = c.maxBytes;
        r.listed = c.listed;
        Outcome o = get(r);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.result.downloadError, c.word);
        EXPECT_EQ(o.result.abort, 0);
        ASSERT_EQ(fs::exists(dest), c.fileSize >= 0);
        if (c.fileSize >= 0) {
            EXPECT_EQ(fs::file_size(dest), static_cast<uint64_t>(c.fileSize));
        }
        // A taken of 0 means the case makes no claim about the count, not that no bytes came.
        if (c.taken != 0) {
            EXPECT_EQ(o.progressBytes, c.taken);
        }
        // The listed empty file also succeeds but has no content to compare, so it is left out
        // here. The other successes are /file and /small, told apart by the path.
        if (c.code == 0 && c.fileSize > 0) {
            EXPECT_EQ(readFile(dest), c.path == "/file" ? body : pattern(2000));
            EXPECT_EQ(o.progressBytes, static_cast<uint64_t>(c.fileSize));
            struct stat st {};
            stat(dest.c_str(), &st);
            // The mask 07777 takes in the set-id and sticky bits, so the file must have exactly
            // 0755 and none of those.
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
    }
    // The oversized body was not read to its end: the server saw the connection go.
    EXPECT_EQ(server->count("target", "/big"), 2u);
    // The server notices the closed connection in its own time, possibly after get has returned.
    // Reading the log without this wait could find no "finished" line yet.
    EXPECT_TRUE(server->waitFor(R"("finished": "/big")"));
    for (const auto& line : server->lines()) {
        if (line.find(R"("finished": "/big")") != std::string::npos) {
            EXPECT_NE(line.find("\"complete\": false"), std::string::npos) << line;
        }
    }
}

TEST_F(DownloadTest, CutShortOrStalledTransferIsRemoved) {
    serve(R"({"/cut": [{"body": ")" + std::string(5000, 'c') +
          R"(", "send": 2000}],
            "/stall": [{"body": "x", "send": 0, "length": null, "stall": true}]})");
    DownloadSettings quick;
    // Shortens only the stall limit. Ending below ten seconds then shows that this limit was used
    // and not the ten seconds set in SetUp.
    quick.limits.lowSpeedTime = std::chrono::seconds(1);
    downloader = std::make_unique<Downloader>(quick);
    struct Case {
        const char* path;
        uint32_t word;
    };
    // The two failures must stay distinct: a body that ends before its announced length gives word
    // 6, while a server that stays silent gives word 2, the same word the overall time bound
    // gives.
    for (const Case& c : {Case{"/cut", 6}, Case{"/stall", 2}}) {
        SCOPED_TRACE(c.path);
        auto start = std::chrono::steady_clock::now();
        Outcome o = get(request(url(c.path)));
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.result.downloadError, c.word);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

TEST_F(DownloadTest, RedirectsAreFollowedFiveTimesAndOnlyToTheWeb) {
    std::string routes = "{";
    // Builds a chain in which /r1 leads to /r2 and so on, and /r6 leads to "/a b" with a raw
    // blank. Starting at /r2 takes five redirects (r2 to r6) and lands; starting at /r1 takes six
    // and fails.
    for (int i = 1; i <= 6; ++i)
        routes += "\"/r" + std::to_string(i) +
                  "\": [{\"status\": 302, \"headers\": [[\"Location\", \"" +
                  (i == 6 ? std::string("/a b") : "/r" + std::to_string(i + 1)) + "\"]]}],";
    routes += R"("/a%20b": [{"body": "landed"}],
        "/none": [{"status": 301}],
        "/file": [{"status": 302, "headers": [["Location", "file:///etc/passwd"]]}],
        "/ftp": [{"status": 307, "headers": [["Location", "ftp://127.0.0.1/x"]]}],
        "/escaped": [{"status": 302, "headers": [["Location", "/a%20b"]]}]})";
    serve(routes);
    struct Case {
        const char* name;
        std::string path;
        int code;
        uint32_t word;
    };
    const std::vector<Case> cases = {
        {"five redirects", "/r2", 0, 0}, {"a sixth", "/r1", 1, 4},
        {"no Location", "/none", 1, 4},  {"to file://", "/file", 1, 4},
        {"to ftp://", "/ftp", 1, 4},     {"escapes kept", "/escaped", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = get(request(url(c.path)));
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.result.downloadError, c.word);
        EXPECT_EQ(fs::exists(dest), c.code == 0);
        if (c.code == 0) {
            EXPECT_EQ(readFile(dest), "landed");
        }
        fs::remove(dest);
    }
    // One request comes from the /r2 chain, whose blank was escaped on the way, and one from
    // /escaped. Escaping the second once more would have asked for /a%2520b and left the count at
    // 1.
    EXPECT_EQ(server->count("target", "/a%20b"), 2u);
}

// A header line that opens with a blank continues the line before it; as an
// answer's first header line it continues nothing of that answer. Whatever earlier
// answers to the same downloader left behind (another file, or the redirect that
// led here) must not stand in for it: a hostile server may send this.
TEST_F(DownloadTest, FoldedFirstHeaderLineIsABadAnswerWhateverCameBefore) {
    // Inside the raw string the \t stays two characters; the JSON reader of the script turns it
    // into a tab. The header line the server sends therefore opens with a blank character.
    serve(R"({"/plain": [{"body": "plain"}],
              "/folded": [{"headers": [["\tX", "y"]], "body": "folded"}],
              "/to-folded": [{"status": 302, "headers": [["Location", "/folded"]]}]})");
    struct Step {
        const char* path;
        int code;
        uint32_t word;
    };
    // All steps use one downloader, so the order is the test: /folded comes right after an answer
    // with good headers, then behind a redirect. The /plain steps in between show that a refused
    // answer does not spoil the next transfer.
    const std::vector<Step> steps = {
        {"/plain", 0, 0},     {"/folded", 1, 4}, {"/plain", 0, 0},
        {"/to-folded", 1, 4}, {"/plain", 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.path);
        Outcome o = get(request(url(s.path)));
        EXPECT_EQ(o.code, s.code);
        EXPECT_EQ(o.result.downloadError, s.word);
        EXPECT_EQ(fs::exists(dest), s.code == 0);
        if (s.code == 0) {
            EXPECT_EQ(readFile(dest), "plain");
        }
        fs::remove(dest);
    }
}

TEST_F(DownloadTest, FirstRequestOnlyToWebURLsWithAHostAndNoUser) {
    serve(R"({"/x": [{"body": "x"}]})");
    // The URLs name the live server and a path it would serve, so an empty request log can only
    // come from the downloader refusing them before it connects. A password without a user name is
    // refused as well.
    const std::string port = std::to_string(server->port());
    for (const std::string& source : std::vector<std::string>{
             "http://alice@127.0.0.1:" + port + "/x", "http://alice:pw@127.0.0.1:" + port + "/x",
             "http://:pw@127.0.0.1:" + port + "/x", "file:///etc/passwd",
             "ftp://127.0.0.1:" + port + "/x", "http:///x", "not a url"}) {
        SCOPED_TRACE(source);
        Outcome o = get(request(source));
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.result.downloadError, 8u);
        EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_TRUE(server->requests().empty()) << "a connection was made";
}

TEST_F(DownloadTest, NotFoundDependsOnTheHost) {
    serve("{}");
    // With no routes every path is missing. The host alone decides the word: 0 for localhost,
    // which SetUp lists as a vendor host, and 8 for the same server addressed as 127.0.0.1.
    Outcome vendor = get(request(url("/missing", "localhost")));
    EXPECT_EQ(vendor.code, 1);
    EXPECT_EQ(vendor.result.downloadError, 0u);
    Outcome other = get(request(url("/missing")));
    EXPECT_EQ(other.result.downloadError, 8u);
}

TEST_F(DownloadTest, ServerErrorsAndUnreachableServers) {
    // A header block too large for the parser: one line of 1 MiB, or 100,000 lines.
    std::string manyLines;
    for (int i = 0; i < 100000; ++i)
        manyLines += std::string(i ? ", " : "") + "[\"X-Line-" + std::to_string(i) + "\", \"v\"]";
    serve(R"({"/error": [{"status": 500}], "/forbidden": [{"status": 403}],
              "/long-line": [{"headers": [["X-Long", ")" +
          std::string(1 << 20, 'h') + R"("]], "body": "x"}],
              "/many-lines": [{"headers": [)" +
          manyLines + R"(], "body": "x"}]})");
    // An error status and an oversized header block end in the same word, 4, and neither leaves a
    // file.
    for (const char* path : {"/error", "/forbidden", "/long-line", "/many-lines"}) {
        SCOPED_TRACE(path);
        Outcome o = get(request(url(path)));
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.result.downloadError, 4u);
        EXPECT_FALSE(fs::exists(dest));
    }
    // A port nobody listens on.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure asks for port 0, which lets the kernel pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Reads back the port the kernel chose. The socket never listens and is closed before the
    // transfer, so a connection to that port is refused, which gives word 3.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    close(s);
    Outcome o = get(request(closed));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.result.downloadError, 3u);
}

TEST_F(DownloadTest, UnknownHostIsAConnectionFailure) {
    // Looked up in a network namespace with nothing in it, so no query leaves the
    // machine.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // The fork keeps the change of network namespace away from the test process, whose later tests
    // still need the loopback server. The child inherits a copy of the downloader.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit skips destructors and the test framework's shutdown, which belong to the parent;
        // an ordinary exit could run them a second time. Status 100 means no namespace, 101 an
        // unexpected return code, and anything else is the download error word.
        if (unshare(CLONE_NEWNET) != 0) _exit(100);
        UrlGetResult r;
        int code = downloader->get(request("http://no-such-host.invalid/file"), nullptr, r);
        _exit(code == 1 ? static_cast<int>(r.downloadError) : 101);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(DownloadTest, ServerAuthenticationTriesFiveTimes) {
    serve(R"({"/secret": [{"auth": "alice:pw", "body": "secret"}]})");
    UrlGetRequest r = request(url("/secret"));
    r.user = "alice";
    r.password = "wrong";
    Outcome refused = get(r);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.result.downloadError, 0u);
    // One request without credentials, then five with the wrong ones. Each retry is announced by a
    // progress call with 0 bytes, which is why zeroCalls is 5.
    EXPECT_EQ(server->requests().size(), 6u) << "the first request and five tries";
    EXPECT_EQ(refused.zeroCalls, 5);

    r.password = "pw";
    EXPECT_EQ(get(r).code, 0);
    EXPECT_EQ(readFile(dest), "secret");
    // Only one more request than before: the credentials go out with the first request now,
    // without being refused once beforehand.
    EXPECT_EQ(server->requests().size(), 7u) << "credentials kept for the host";

    r.user = "";
    Outcome nobody = get(r);
    EXPECT_EQ(nobody.result.downloadError, 0u);
    EXPECT_EQ(server->requests().size(), 8u) << "an empty user name gives up at once";

    // A retry answered with abort ends the transfer.
    r.user = "alice";
    r.password = "wrong";
    // The answer is 1 on whatever call comes first, so the transfer ends there and reports abort
    // instead of working through the retries.
    Outcome aborted = get(r, [](uint32_t) -> uint8_t { return 1; });
    EXPECT_EQ(aborted.code, 1);
    EXPECT_EQ(aborted.result.abort, 1);
}

TEST_F(DownloadTest, CredentialsStayWithTheirHost) {
    // The same server under another name is another host.
    serve(R"({"/secret": [{"auth": "alice:pw", "status": 302,
                           "headers": [["Location", "http://localhost:{port}/elsewhere"]]}],
              "/elsewhere": [{"body": "fine"}]})");
    UrlGetRequest r = request(url("/secret"));
    r.user = "alice";
    r.password = "pw";
    Outcome o = get(r);
    ASSERT_EQ(o.code, 0) << o.result.downloadError;
    EXPECT_EQ(readFile(dest), "fine");
    // Three requests are logged: /secret refused, /secret with credentials and answered with the
    // redirect, then /elsewhere under the other host name. Only the second may hold an
    // authorization header, while the first two carry the User-Agent.
    EXPECT_EQ(server->count("target", "/elsewhere"), 1u);
    EXPECT_EQ(server->countWith("authorization"), 1u) << "credentials followed the redirect";
    // The User-Agent goes with the first request only, and every request is HTTP/1.0
    // asking to keep its connection.
    EXPECT_EQ(server->count("user-agent", R"(<UA a="Linux" u="alice" v="9.9" />)"), 2u);
    EXPECT_EQ(server->countWith("user-agent"), 2u);
    EXPECT_EQ(server->count("version", "HTTP/1.0"), 3u);
    EXPECT_EQ(server->count("connection", "keep-alive"), 3u);
}

TEST_F(DownloadTest, ProxyAuthentication) {
    serve(R"({"/via": [{"body": "proxied"}]})");
    Peer proxy(root, "proxy", "scripted_proxy.py", {"--auth", "puser:ppw"});
    const std::string user = "puser", password = "ppw", wrongPassword = "nope";
    const uint32_t port = static_cast<uint32_t>(proxy.port());
    // The request holds only a pointer to the dictionary, so each dictionary has to live until its
    // transfers are over.
    foundation::Dictionary p =
        AutoUpdateUtility::proxyDictionary(ProxyType::Manual, "127.0.0.1", port, &user, &password);
    UrlGetRequest r = request(url("/via"));
    r.proxy = &p;
    Outcome o = get(r);
    ASSERT_EQ(o.code, 0) << o.result.downloadError;
    EXPECT_EQ(readFile(dest), "proxied");
    // The proxy refuses the first attempt and forwards the second: the credentials are sent only
    // after it has asked for them.
    EXPECT_EQ(proxy.count("outcome", "407"), 1u);
    EXPECT_EQ(proxy.count("outcome", "forwarded"), 1u);

    foundation::Dictionary noUser =
        AutoUpdateUtility::proxyDictionary(ProxyType::Manual, "127.0.0.1", port, nullptr, nullptr);
    r.proxy = &noUser;
    Outcome refused = get(r);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.result.downloadError, 1u);

    foundation::Dictionary wrong = AutoUpdateUtility::proxyDictionary(
        ProxyType::Manual, "127.0.0.1", port, &user, &wrongPassword);
    r.proxy = &wrong;
    EXPECT_EQ(get(r).result.downloadError, 1u);

    // Without proxy settings the environment's proxy is not used either.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    r.proxy = nullptr;
    // The count is taken here so that the next checks speak of new requests only. The transfer
    // without proxy settings must leave it unchanged; the one with the system's settings adds
    // exactly one, refused because no credentials go with it.
    size_t before = proxy.requests().size();
    EXPECT_EQ(get(r).code, 0);
    EXPECT_EQ(proxy.requests().size(), before);
    // The system's settings are the environment's proxy, without credentials.
    foundation::Dictionary system =
        AutoUpdateUtility::proxyDictionary(ProxyType::System, "", 0, nullptr, nullptr);
    r.proxy = &system;
    EXPECT_EQ(get(r).result.downloadError, 1u);
    EXPECT_EQ(proxy.requests().size(), before + 1);
    // The variable belongs to the whole process and would otherwise send later tests through a
    // proxy that is gone.
    unsetenv("http_proxy");
}

TEST_F(DownloadTest, DrippingServerEndsAtTheTransferBound) {
    // 2 bytes a second keeps above the low-speed limit for ever.
    const std::string body(4096, 'd');
    serve(R"({"/drip": [{"body": ")" + body + R"(", "drip": 2}]})");
    DownloadSettings s;
    s.limits.transferBase = std::chrono::seconds(2);
    s.limits.floorBytesPerSecond = 2048;
    downloader = std::make_unique<Downloader>(s);
    // The base of 2 s plus 4096 bytes at 2048 bytes a second makes 4 s. Sent at 2 bytes a second
    // the body would need 2048 s, so the bound is always what ends the transfer.
    const auto bound = s.limits.transferBound(body.size());
    ASSERT_EQ(bound, std::chrono::seconds(4));
    struct Case {
        const char* name;
        uint32_t checksum, size;
        uint64_t maxBytes;
        // When set, the bound is reckoned from this instead of maxBytes: 2 s + 2048 / 2048 = 3 s.
        // The 64 MiB of maxBytes would have allowed 2 s + 32768 s.
        uint64_t timedBytes = 0;
        // The run's end, from the start of the transfer; zero: none.
        std::chrono::seconds runLeft{0};
        std::chrono::milliseconds ends{4000};  // when the transfer ends: the bound
    };
    for (const Case& c :
         {Case{"listed size", keyed(body), 4096, 0}, Case{"unchecked, bounded", 0, 0, 4096},
          // Sizes a server can name do not stretch the time bound.
          Case{"reckoned from fewer bytes", 0, 0, 64 << 20, 2048, {}, 3s},
          Case{"the run ends first", keyed(body), 4096, 0, 0, 1s, 1s}}) {
        SCOPED_TRACE(c.name);
        UrlGetRequest r = request(url("/drip"));
        r.checksum = c.checksum;
        r.size = c.size;
        r.maxBytes = c.maxBytes;
        r.timedBytes = c.timedBytes;
        auto start = std::chrono::steady_clock::now();
        // Set only on request. With 1 s left to the run, the transfer ends after 1 s although its
        // own bound would allow 4 s.
        if (c.runLeft.count() != 0) r.runEnds = start + c.runLeft;
        Outcome o = get(r);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.result.downloadError, 2u);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_GE(took, c.ends);
        // The low-speed limit (10 s here) never ends a drip of 2 bytes a second.
        EXPECT_LT(took, std::min<std::chrono::milliseconds>(s.limits.lowSpeedTime, c.ends + 2s));
    }
}

TEST_F(DownloadTest, StopGetsThroughAStalledTransfer) {
    serve(R"({"/stall": [{"body": "x", "send": 0, "length": null, "stall": true}]})");
    DownloadSettings patient;
    // With a stall limit of 60 s, ending within ten seconds can only come from the callback. It
    // therefore has to be called even while no byte arrives.
    patient.limits.lowSpeedTime = std::chrono::seconds(60);
    downloader = std::make_unique<Downloader>(patient);
    auto start = std::chrono::steady_clock::now();
    Outcome o = get(request(url("/stall")), [](uint32_t) -> uint8_t { return 1; });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.result.abort, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(DownloadTest, AbortThroughTheProgressCallback) {
    std::string file = root / "body.bin";
    RootDir::write(file, pattern(3 * kTransferBlock));
    serve(R"({"/file": [{"file": ")" + file + R"("}]})");
    // Lets calls with 0 bytes pass and aborts at the first data, so the transfer is stopped after
    // it has begun, and what was begun must be removed.
    Outcome o = get(request(url("/file")), [](uint32_t bytes) -> uint8_t { return bytes > 0; });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.result.abort, 1);
    EXPECT_FALSE(fs::exists(dest));
}

// Takes over the whole fixture but starts no server in its tests, so url() cannot be used here;
// sources are plain paths.
class LocalCopyTest : public DownloadTest {};

TEST_F(LocalCopyTest, CopyKeepsTimesOnlyForLocalCopies) {
    std::string body = pattern(kTransferBlock + 7);
    std::string source = root / "src/file";
    RootDir::write(source, body);
    // utimensat takes the access time first and the modification time second, so old[1] is the one
    // compared below. The odd nanoseconds reveal a copy that keeps whole seconds only.
    struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), old, 0), 0);

    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "server copy" : "local copy");
        UrlGetRequest r = request(source);
        r.http = false;
        r.remote = remote;
        r.checksum = keyed(body);
        r.size = static_cast<uint32_t>(body.size());
        Outcome o = get(r);
        ASSERT_EQ(o.code, 0);
        EXPECT_EQ(readFile(dest), body);
        struct stat st {};
        stat(dest.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        if (!remote) {
            EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec);
            EXPECT_EQ(st.st_mtim.tv_nsec, old[1].tv_nsec);
        } else {
            // A server copy gets the time of its writing, which lies far beyond the old source
            // time from 2004.
            EXPECT_GT(st.st_mtim.tv_sec, old[1].tv_sec + 1000);
        }
    }
    // Unchecked copies too.
    UrlGetRequest r = request(source);
    r.http = false;
    r.remote = false;
    ASSERT_EQ(get(r).code, 0);
    EXPECT_EQ(readFile(dest), body);
}

// Waits until files made now get a later change time than `file` has (the file
// system's clock moves in ticks of some milliseconds).
void waitForLaterChangeTime(const std::string& file, const std::string& probe) {
    struct stat known {
    }, now{};
    // A failed ASSERT leaves only this helper, not the test that called it. The probe has to lie
    // on the same file system as the file, or the two change times come from different clocks.
    ASSERT_EQ(stat(file.c_str(), &known), 0);
    ASSERT_TRUE(zelmor_test::waitUntil(
        [&] {
            RootDir::write(probe, "tick");
            return stat(probe.c_str(), &now) == 0 && (now.st_ctim.tv_sec != known.st_ctim.tv_sec ||
                                                      now.st_ctim.tv_nsec != known.st_ctim.tv_nsec);
        },
        std::chrono::seconds(5), "a later change time"));
}

TEST_F(LocalCopyTest, ACheckedFileCopiedAgainGetsANameUntilItChanges) {
    const std::string body = pattern(kTransferBlock + 99);
    const std::string source = root / "src/file", first = root / "out/first",
                      second = root / "out/second", third = root / "out/third";
    RootDir::write(source, body);
    auto checkedCopy = [&](const std::string& from, const std::string& to) {
        UrlGetRequest r = request(from);
        r.http = false;
        r.remote = false;
        r.destination = to;
        r.checksum = keyed(body);
        r.size = static_cast<uint32_t>(body.size());
        return get(r);
    };
    auto inode = [](const std::string& path) {
        struct stat st {};
        // A missing file gives 0, which no real file has, so comparing two existing files cannot
        // match by accident.
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // A file the downloader did not write is gone through.
    Outcome copied = checkedCopy(source, first);
    ASSERT_EQ(copied.code, 0);
    EXPECT_EQ(copied.progressBytes, body.size());
    EXPECT_NE(inode(first), inode(source));

    // The one it checked gets a second name, without a byte read.
    Outcome named = checkedCopy(first, second);
    ASSERT_EQ(named.code, 0);
    // No progress means no byte was read: the earlier check of this very file still counts, and
    // the equal inode numbers show a hard link instead of a copy.
    EXPECT_EQ(named.progressBytes, 0u);
    EXPECT_EQ(inode(second), inode(first));
    EXPECT_EQ(readFile(second), body);

    // Changed in place since (same size): checked again, and found to differ.
    waitForLaterChangeTime(first, root / "probe");
    {
        // Opening for reading and writing without truncation keeps the inode and the size, so only
        // the change time can give the edit away. The inner block closes the stream, which gets
        // the byte written before the next copy looks.
        std::fstream f(first, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(12345);
        f.put(static_cast<char>(body[12345] ^ 1));
    }
    Outcome changed = checkedCopy(first, third);
    EXPECT_EQ(changed.code, 1);
    EXPECT_EQ(changed.result.copyError, kCopyMismatch);
    EXPECT_NE(inode(third), inode(first));

    // A transfer to a name that shares its file replaces the name: the other stays.
    const std::string before = readFile(first);
    ASSERT_EQ(checkedCopy(source, second).code, 0);
    EXPECT_EQ(readFile(second), body);
    EXPECT_EQ(readFile(first), before);
}

TEST_F(LocalCopyTest, OnlyRegularFilesNeverThroughALink) {
    std::string secret = root / "secret";
    RootDir::write(secret, "root only");
    chmod(secret.c_str(), 0600);
    fs::create_directories(root / "share");
    fs::create_symlink(secret, root / "share/link");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // copy that opened it the plain way would hang the test.
    ASSERT_EQ(mkfifo((root / "share/fifo").c_str(), 0644), 0);
    RootDir::write(root / "share/file", "12345");

    // What is not a regular file, or is missing, fails with copy word 0. The size case has the
    // right checksum but lists 4 bytes for a file of 5, so the size alone makes it fail.
    struct Case {
        const char* name;
        std::string source, destination;
        uint32_t size, checksum;
        uint32_t copyWord;
        bool fileLeft;
    };
    const std::vector<Case> cases = {
        {"link", root / "share/link", dest, 0, 0, 0, false},
        {"fifo", root / "share/fifo", dest, 0, 0, 0, false},
        {"folder", root / "share", dest, 0, 0, 0, false},
        {"missing", root / "share/none", dest, 0, 0, 0, false},
        {"size differs", root / "share/file", dest, 4, keyed("12345"), 2, false},
        {"destination folder missing", root / "share/file", root / "none/file", 0, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        UrlGetRequest r = request(c.source);
        r.http = false;
        r.remote = true;
        r.destination = c.destination;
        r.size = c.size;
        r.checksum = c.checksum;
        Outcome o = get(r);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.result.copyError, c.copyWord);
        EXPECT_EQ(fs::exists(dest), c.fileLeft);
    }
}

// A read the share never answers blocks in the kernel; the copy ends anyway, at its
// bound as a download does, or at once when the progress callback says so.
TEST_F(LocalCopyTest, ShareThatStopsAnsweringEndsAtItsBoundOrOnAbort) {
    const std::string body = pattern(3 * kTransferBlock);
    RootDir::write(root / "served/file", body);
    auto share = std::make_unique<update_test::FuseShare>(root / "served", root / "share");
    if (!share->unusable().empty()) GTEST_SKIP() << share->unusable();
    DownloadSettings s;
    s.limits.transferBase = std::chrono::seconds(2);
    // The largest possible floor makes the share of the bytes next to nothing, which leaves the
    // bound at practically the base of 2 s.
    s.limits.floorBytesPerSecond = UINT32_MAX;
    downloader = std::make_unique<Downloader>(s);
    UrlGetRequest r = request(root / "share/file");
    r.http = false;
    r.remote = true;
    r.checksum = keyed(body);
    r.size = static_cast<uint32_t>(body.size());
    // This copy has to succeed first, or the failures below could come from a share that never
    // worked.
    ASSERT_EQ(get(r).code, 0) << "the share serves before it stops";
    share->stopServer();

    struct Case {
        const char* name;
        uint8_t answer;  // to every call of the progress callback
        uint8_t abort;
        uint32_t copyWord, downloadWord;
    };
    for (const Case& c :
         {Case{"bound", 0, 0, kCopyReadFailed, kDownloadTimedOut}, Case{"abort", 1, 1, 0, 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        auto start = std::chrono::steady_clock::now();
        Outcome o = get(r, [&](uint32_t) { return c.answer; });
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.result.abort, c.abort);
        // Running into the bound sets both words, a failed read and a timeout. An abort sets
        // neither, so a caller can tell the two apart.
        EXPECT_EQ(o.result.copyError, c.copyWord);
        EXPECT_EQ(o.result.downloadError, c.downloadWord);
        EXPECT_FALSE(fs::exists(dest));
        if (c.abort == 0) {
            EXPECT_GE(took, s.limits.transferBase);
        }
        EXPECT_LT(took, s.limits.transferBase + 5s);
    }
    // The readers given up on end once the share does, and are reaped then.
    share.reset();
    // A process blocked in a read on the dead share cannot be collected while the share exists,
    // which is why the share is taken down first and the wait repeats until none is left.
    EXPECT_TRUE(zelmor_test::waitUntil([] { return reapLeftChildren() == 0; },
                                       std::chrono::seconds(10), "the readers reaped"));
}

}  // namespace

namespace {

TEST(DownloadSettingsFile, VendorHostsAreASetting) {
    update_test::RootDir root;
    std::string file = root / ("etc/zelmor/" + std::string(kDownloadSettingsFile));
    // Checked before the file exists, so this is the built-in value. Each later call sees the file
    // as just written, so the settings are read anew on every call.
    EXPECT_EQ(DownloadSettings::installed().vendorHosts,
              std::vector<std::string>{kDefaultVendorUpdateHosts});
    RootDir::write(file, "# hosts\nvendor-update-hosts = updates.example, .Mirror.Example ,\n");
    // Blanks around an entry, a leading dot and capital letters are removed, and the empty entry
    // after the last comma is dropped.
    EXPECT_EQ(DownloadSettings::installed().vendorHosts,
              (std::vector<std::string>{"updates.example", "mirror.example"}));
    RootDir::write(file, "no equals sign\n");
    EXPECT_EQ(DownloadSettings::installed().vendorHosts,
              std::vector<std::string>{kDefaultVendorUpdateHosts});
}

TEST(DownloadSettingsFile, TransferBoundIsASetting) {
    update_test::RootDir root;
    std::string file = root / ("etc/zelmor/" + std::string(kTransferLimitsFile));
    // 60 s plus the bytes at 16 KiB/s: a 1 MB file ends within about two minutes.
    EXPECT_EQ(DownloadSettings::installed().limits.transferBound(1 << 20),
              std::chrono::seconds(60 + 64));
    EXPECT_EQ(DownloadSettings::installed().limits.transferBound(0), std::chrono::seconds(60));
    // A run ends after six hours whatever its catalogue lists.
    EXPECT_EQ(installedRunLimit(), std::chrono::hours(6));
    RootDir::write(file,
                   "transfer-base-seconds = 5\nfloor-bytes-per-second = 1000\n"
                   "run-limit-seconds = 900\n");
    // 5 s plus 1500 bytes at 1000 bytes a second makes 6.5 s; the fraction of a second is kept and
    // not rounded away.
    EXPECT_EQ(DownloadSettings::installed().limits.transferBound(1500),
              std::chrono::milliseconds(6500));
    EXPECT_EQ(installedRunLimit(), std::chrono::seconds(900));
    // Zero, negative, too large, unknown and non-numeric entries each spoil the file. The values
    // expected are the built-in ones, not the 5 s, 1000 bytes and 900 s read successfully just
    // before.
    for (const char* bad :
         {"transfer-base-seconds = 0\n", "floor-bytes-per-second = -3\n",
          "transfer-base-seconds = 99999999\n", "other = 1\n", "run-limit-seconds = 0\n",
          "run-limit-seconds = 99999999\n", "run-limit-seconds = 3h\n"}) {
        SCOPED_TRACE(bad);
        RootDir::write(file, bad);
        EXPECT_EQ(DownloadSettings::installed().limits.transferBound(1 << 20),
                  std::chrono::seconds(60 + 64));
        EXPECT_EQ(installedRunLimit(), std::chrono::hours(6));
    }
}

}  // namespace
