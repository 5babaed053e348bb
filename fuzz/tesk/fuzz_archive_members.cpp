// Any file scanned with every archive reader on: members, nesting and the
// decompression bound, with a few patterns to find.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tesk/ScanJob.h"

namespace {

struct NoThreats : tesk::ThreatSink {
    void accumulate(tesk::ResultObj*) override {}
};

std::shared_ptr<const tesk::VirusData> patterns() {
    static std::shared_ptr<const tesk::VirusData> data = [] {
        auto v = std::make_shared<tesk::VirusData>();
        for (const char* p : {"EVIL", "PK\x03\x04", "ustar", "\x1f\x8b\x08"}) {
            tesk::Signature s;
            s.name = std::string("Fuzz/") + p;
            s.pattern = p;
            v->signatures.push_back(s);
        }
        std::vector<std::string_view> views;
        for (auto& s : v->signatures) views.emplace_back(s.pattern);
        v->matcher.build(views);
        return v;
    }();
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    tesk::ScanSettings s;
    s.zip = s.gzip = s.tar = s.rar = s.cmz = s.cab = s.ar = s.rpm = s.uue = s.iso = true;
    s.autoStop = true;
    s.maxDepth = 4;
    // Smaller bounds than an installation's, so that each input stays quick.
    s.bombFloor = 256u << 10;
    s.decompressedCap = 1u << 20;
    NoThreats sink;
    tesk::ScanJob job(patterns(), s, nullptr, nullptr, false, sink);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    job.run(path.c_str());
    close(fd);
    return 0;
}
