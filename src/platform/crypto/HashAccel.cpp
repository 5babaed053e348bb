/*
 * Decides at run time whether the SHA and CRC-32 code uses processor instructions or the portable
 * code. The processor is queried once and the result cached, while the override flag is read at
 * each decision, so it takes effect without a new query. The Available calls report the processor
 * alone; the InUse calls also apply the override.
 */
#include "platform/crypto/HashAccel.h"

#include <atomic>

#include "platform/crypto/HashInternals.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zelmor::crypto {
namespace {

std::atomic<bool> forcePortable{false};

struct Features {
    bool sha = false;
    bool clmul = false;
};

Features detect() {
    Features f;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    // Taken from leaf 1 here, because the leaf 7 query below overwrites ecx.
    f.clmul = ecx & (1u << 1);
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        f.sha = ssse3 && sse41 && (ebx & (1u << 29));
#endif
    return f;
}

const Features& features() {
    static const Features f = detect();
    return f;
}

// Forcing can turn hardware off but not on. Relaxed order is enough because the flag publishes no
// other data.
bool chosen(bool available) {
    return available && !forcePortable.load(std::memory_order_relaxed);
}

}  // namespace

bool shaHardwareChosen() {
    return chosen(features().sha);
}
bool crc32HardwareChosen() {
    return chosen(features().clmul);
}

}  // namespace zelmor::crypto

using namespace zelmor::crypto;

extern "C" int SHAHardwareAvailable(void) {
    return features().sha ? 1 : 0;
}
extern "C" int CRC32HardwareAvailable(void) {
    return features().clmul ? 1 : 0;
}
extern "C" void HashForcePortable(int on) {
    forcePortable.store(on != 0, std::memory_order_relaxed);
}
extern "C" int SHAHardwareInUse(void) {
    return shaHardwareChosen() ? 1 : 0;
}
extern "C" int CRC32HardwareInUse(void) {
    return crc32HardwareChosen() ? 1 : 0;
}
