// The install helper's pid-and-result file on any bytes, opened and read as the
// daemon reads it when it follows an installation across its own restart. The file
// is then rewritten with the input's second half while it is open, as a helper
// that truncated or grew it would leave it.
//
// Besides "no crash": only a file of exactly 8 bytes is a record, and a record
// holds those 8 bytes; nobody holds the helper's lock here, and it says so.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "autoupdate/install/InstallHelperRecord.h"
#include "common/ScratchDir.h"

using autoupdate::InstallHelperRecord;
using autoupdate::kHelperRecordBytes;

namespace {

const std::string& recordPath() {
    static const std::string path = [] {
        return fuzz::makeScratchDir("helper") + "/trellick.pid";
    }();
    return path;
}

void writeRecord(std::string_view bytes) {
    // Rewritten in place, as the helper does: an open reader keeps its file.
    int fd = ::open(recordPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    ::close(fd);
}

// The record `bytes` make, if they make one.
void expect(const InstallHelperRecord& file, std::string_view bytes) {
    auto r = file.read();
    if (r.has_value() != (bytes.size() == kHelperRecordBytes)) abort();
    if (r && memcmp(&*r, bytes.data(), kHelperRecordBytes) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view first = input.substr(0, size / 2);
    std::string_view later = input.substr(first.size());
    writeRecord(first);
    auto file = InstallHelperRecord::open(recordPath());
    if (file.has_value() != (first.size() == kHelperRecordBytes)) abort();
    if (!file) return 0;
    expect(*file, first);
    if (file->lock() != InstallHelperRecord::Lock::Free) abort();
    writeRecord(later);
    expect(*file, later);
    return 0;
}
