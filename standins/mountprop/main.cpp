// Stand-in for the share-mount helper: reads one mount request on standard input
// and answers on standard output, mapping share URLs to local folders instead of
// mounting anything (this machine has no SMB client).
//
//     Mountprop --config FILE [--answer N] [--crash] [--hang] [--long-path]
//               [--record FILE]
//
// --config     lines "<share URL> <folder> [<user> <password>]"; a request URL matches
//              the longest configured URL it starts with (at a "/"), and what follows
//              is appended to the folder to give the share folder; with a user and a
//              password, others get result 5
// --answer N   answers result N (any u32) and nothing else
// --crash      dies of SIGABRT after reading the request, answering nothing
// --hang       never answers
// --long-path  answers a mount point of 1,024 bytes
// --record     writes the three strings received, one "name=value" line each
//
// The request must be exactly three strings, each a native u32 length of at most 1023
// and that many bytes; anything else ends the stand-in with
// status 2 and a line on standard error, without an answer. The helper is started
// with an empty environment and only its program name, so tests start it through a
// small script that passes the switches.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/HelperRequest.h"

namespace {

constexpr uint32_t kMaxText = 1023;

struct Options {
    std::string config;
    std::optional<uint32_t> answer;
    bool crash = false;
    bool hang = false;
    bool longPath = false;
    std::string record;
};

[[noreturn]] void refuse(const char* why) {
    standin::refuseRequest("Mountprop", why);
}

using standin::readAll;

std::string readText() {
    uint32_t length = 0;
    if (!readAll(&length, sizeof length)) refuse("request cut short");
    if (length > kMaxText) refuse("request string longer than 1023 bytes");
    std::string text(length, '\0');
    if (!readAll(text.data(), length)) refuse("request cut short");
    return text;
}

void writeAll(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(1, p, size);
        if (n <= 0) _exit(3);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void writeU32(uint32_t v) {
    writeAll(&v, sizeof v);
}

void writePath(const std::string& path) {
    writeU32(static_cast<uint32_t>(path.size()));
    writeAll(path.data(), path.size());
}

struct Share {
    std::string url, folder, user, password;
    bool checksCredentials = false;
};

std::vector<Share> readConfig(const std::string& path) {
    std::vector<Share> shares;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Share s;
        if (!(words >> s.url >> s.folder)) continue;
        s.checksCredentials = static_cast<bool>(words >> s.user >> s.password);
        shares.push_back(s);
    }
    return shares;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) refuse("switch without value");
            return argv[++i];
        };
        if (a == "--config")
            o.config = value();
        else if (a == "--answer")
            o.answer = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--crash")
            o.crash = true;
        else if (a == "--hang")
            o.hang = true;
        else if (a == "--long-path")
            o.longPath = true;
        else if (a == "--record")
            o.record = value();
        else
            refuse("unknown switch");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o = parse(argc, argv);
    std::string url = readText();
    std::string user = readText();
    std::string password = readText();
    if (!o.record.empty())
        std::ofstream(o.record) << "url=" << url << "\nuser=" << user << "\npassword=" << password
                                << "\n";
    if (o.crash) abort();
    if (o.hang)
        for (;;) pause();
    if (o.answer) {
        writeU32(*o.answer);
        return 0;
    }

    const Share* match = nullptr;
    size_t matchIndex = 0;
    std::vector<Share> shares = readConfig(o.config);
    for (size_t i = 0; i < shares.size(); ++i) {
        const Share& s = shares[i];
        bool prefix = url.compare(0, s.url.size(), s.url) == 0 &&
                      (url.size() == s.url.size() || url[s.url.size()] == '/');
        if (prefix && (!match || s.url.size() > match->url.size())) {
            match = &s;
            matchIndex = i;
        }
    }
    if (!match) {
        writeU32(6);
        return 0;
    }
    if (match->checksCredentials && (user != match->user || password != match->password)) {
        writeU32(5);
        return 0;
    }
    std::string mountPoint = o.longPath ? std::string(1024, 'm') : match->folder;
    writeU32(0);
    uint16_t id = static_cast<uint16_t>(matchIndex + 1);
    writeAll(&id, sizeof id);
    writePath(mountPoint);
    writePath(match->folder + url.substr(match->url.size()));
    return 0;
}
