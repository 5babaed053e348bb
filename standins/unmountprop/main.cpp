// Stand-in for the share-unmount helper: reads one unmount request on standard input
// (a native u32 length of at most 1023, the mount point's bytes, a u16 mount id) and
// answers one u32 on standard output.
//
//     Unmountprop [--answer N] [--crash] [--hang] [--record FILE]
//
// --answer N   the answer (default 0, unmounted)
// --crash      dies of SIGABRT after reading the request
// --hang       never answers
// --record     writes "mount-point=<path>" and "id=<n>" lines
//
// A malformed request ends the stand-in with status 2 and no answer.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "../common/HelperRequest.h"

namespace {

[[noreturn]] void refuse(const char* why) {
    standin::refuseRequest("Unmountprop", why);
}

using standin::readAll;

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    uint32_t answer = 0;
    bool crash = false, hang = false;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--answer" && i + 1 < argc)
            answer = static_cast<uint32_t>(std::stoul(argv[++i]));
        else if (a == "--crash")
            crash = true;
        else if (a == "--hang")
            hang = true;
        else if (a == "--record" && i + 1 < argc)
            record = argv[++i];
        else
            refuse("unknown switch");
    }
    uint32_t length = 0;
    if (!readAll(&length, sizeof length)) refuse("request cut short");
    if (length > 1023) refuse("mount point longer than 1023 bytes");
    std::string path(length, '\0');
    uint16_t id = 0;
    if (!readAll(path.data(), length) || !readAll(&id, sizeof id)) refuse("request cut short");
    if (!record.empty()) std::ofstream(record) << "mount-point=" << path << "\nid=" << id << "\n";
    if (crash) abort();
    if (hang)
        for (;;) pause();
    if (write(1, &answer, sizeof answer) != sizeof answer) return 3;
    return 0;
}
