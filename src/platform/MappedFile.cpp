// Memory-mapped files over the system's mmap.
#include "platform/MappedFile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

// The end of the range, in the system's 64-bit offsets.
off_t rangeEnd(S32 offset, S32 length) {
    return off_t(offset) + off_t(length);
}

}  // namespace

extern "C" size_t VENG_pageAlignSize(size_t n) {
    return (n + VENG_PAGE_SIZE - 1) & ~size_t(VENG_PAGE_SIZE - 1);
}

extern "C" VENG_MMFHandle* VENG_MMFOpen(int fd, void* address, S32 offset, S32 length) {
    if (offset < 0 || length < 0 || offset % S32(VENG_PAGE_SIZE) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    size_t span = size_t(length);
    if (length == 0) {
        struct stat info;
        if (fstat(fd, &info) != 0) return nullptr;
        if (!S_ISREG(info.st_mode) || info.st_size <= off_t(offset) ||
            info.st_size - off_t(offset) > INT32_MAX) {
            errno = EINVAL;
            return nullptr;
        }
        span = size_t(info.st_size - off_t(offset));
    }
    auto* handle = new (std::nothrow) VENG_MMFHandle{nullptr, 0};
    if (!handle) {
        errno = ENOMEM;
        return nullptr;
    }
    // The address is a hint, never MAP_FIXED: a fixed mapping would silently
    // replace whatever the process already has there.
    void* mapped = mmap(address, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    if (mapped == MAP_FAILED || (address && mapped != address)) {
        if (mapped != MAP_FAILED) {
            munmap(mapped, span);
            errno = EEXIST;
        }
        delete handle;
        return nullptr;
    }
    handle->address = mapped;
    handle->length = span;
    return handle;
}

extern "C" VENG_MMFHandle* VENG_MMFNew(int fd, void* address, S32 offset, S32 length) {
    if (offset < 0 || length < 0) {
        errno = EINVAL;
        return nullptr;
    }
    off_t end = rangeEnd(offset, length);
    if (end != 0) {
        // Only a file that stops short is extended: writing the last byte of
        // the range into a longer file would overwrite its data.
        struct stat info;
        if (fstat(fd, &info) != 0) return nullptr;
        if (info.st_size < end) {
            const char zero = 0;
            if (pwrite(fd, &zero, 1, end - 1) != 1) return nullptr;
        }
    }
    return VENG_MMFOpen(fd, address, offset, length);
}

extern "C" int VENG_MMFClose(VENG_MMFHandle* handle) {
    if (!handle) {
        errno = EINVAL;
        return -1;
    }
    int result = 0;
    int error = 0;
    if (msync(handle->address, handle->length, MS_SYNC) != 0) {
        result = -1;
        error = errno;
    }
    if (munmap(handle->address, handle->length) != 0 && result == 0) {
        result = -1;
        error = errno;
    }
    delete handle;
    if (result != 0) errno = error;
    return result;
}

extern "C" void* VENG_MMFBaseAddress(const VENG_MMFHandle* handle) {
    return handle ? handle->address : nullptr;
}
