// Choice between the processor's own instructions and the portable code:
// the SHA extensions for SHA-1 and SHA-256, carry-less multiplication for
// CRC-32. The instructions are used when the processor has them; tests and
// benchmarks force the portable code to exercise and measure it.
#ifndef ZELMOR_PLATFORM_CRYPTO_HASHACCEL_H
#define ZELMOR_PLATFORM_CRYPTO_HASHACCEL_H

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the processor has the SHA extensions (and SSE4.1).
int SHAHardwareAvailable(void);
// 1 when the processor has carry-less multiplication.
int CRC32HardwareAvailable(void);
// Nonzero forces the portable code: for SHA-1 and CRC-32 from the next call
// on, for SHA-224/256 from the next SHA2Init. 0 returns to the automatic choice.
void HashForcePortable(int on);
// 1 when the instructions are currently chosen.
int SHAHardwareInUse(void);
int CRC32HardwareInUse(void);

#ifdef __cplusplus
}
#endif

#endif
