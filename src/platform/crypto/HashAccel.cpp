#include "platform/crypto/ShaAccel.h"

#include "platform/crypto/HashInternals.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zelmor::crypto {
namespace {

std::atomic<bool> forcePortable{false};

bool detectHardware()
{
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

bool hardwareAvailable()
{
    static const bool available = detectHardware();
    return available;
}

} // namespace

bool shaHardwareChosen()
{
    return hardwareAvailable() && !forcePortable.load(std::memory_order_relaxed);
}

} // namespace zelmor::crypto

extern "C" int SHAHardwareAvailable(void) { return zelmor::crypto::hardwareAvailable() ? 1 : 0; }

extern "C" void SHAForcePortable(int on)
{
    zelmor::crypto::forcePortable.store(on != 0, std::memory_order_relaxed);
}

extern "C" int SHAHardwareInUse(void) { return zelmor::crypto::shaHardwareChosen() ? 1 : 0; }
