// Choice between the processor's SHA instructions and the portable code for
// SHA-1 and SHA-256. The instructions are used when the processor has them;
// tests and benchmarks force the portable path to exercise and measure it.
#ifndef ZELMOR_PLATFORM_CRYPTO_SHAACCEL_H
#define ZELMOR_PLATFORM_CRYPTO_SHAACCEL_H

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the processor has the SHA extensions (and SSE4.1).
int SHAHardwareAvailable(void);
// Nonzero forces the portable code from the next block on (SHA-1) or from the
// next SHA2Init (SHA-224/256); 0 returns to the automatic choice.
void SHAForcePortable(int on);
// 1 when the SHA instructions are currently chosen.
int SHAHardwareInUse(void);

#ifdef __cplusplus
}
#endif

#endif
