#include "foundation/resources/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/core/UniqueFd.h"

namespace foundation {

namespace {

std::string cause(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

Result<std::string> readFileBytes(const std::string& path, size_t maxBytes) {
    using R = Result<std::string>;
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return R::failure(cause(path, "cannot open"));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return R::failure(cause(path, "cannot examine"));
    if (!S_ISREG(st.st_mode)) return R::failure(path + ": not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return R::failure(path + ": larger than " + std::to_string(maxBytes) + " bytes");

    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // The file may grow while we read; what is read stays within maxBytes + 1 so
    // that growth past the bound is noticed without reading it all.
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > maxBytes) break;
            bytes.resize(std::min(maxBytes + 1, bytes.size() + 4096));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return R::failure(cause(path, "cannot read"));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > maxBytes)
        return R::failure(path + ": larger than " + std::to_string(maxBytes) + " bytes");
    bytes.resize(got);
    return R::success(std::move(bytes));
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
    std::string temp = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return Status::failure(cause(temp, "cannot create"));
    // mkostemp makes the file 0600; the replacement keeps the mode of the file it
    // replaces (a secret stays private), and a new file is an ordinary 0644 one.
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 0777;
    bool ok = ::fchmod(fd.get(), mode) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    std::string error = ok ? std::string() : cause(temp, "cannot write");
    // Closed here, not left to the owner: a failed close of a written file can
    // mean lost data.
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        error = cause(temp, "cannot write");
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = cause(path, "cannot replace");
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return Status::failure(error);
    }
    return Status::success();
}

}  // namespace foundation
