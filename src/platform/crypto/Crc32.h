// CRC-32 of the IEEE 802.3 polynomial in its reflected form (0xEDB88320).
// The register starts at 0xFFFFFFFF and is handed back without the final
// complement: callers that want the usual check value complement it themselves.
#ifndef ZELMOR_PLATFORM_CRYPTO_CRC32_H
#define ZELMOR_PLATFORM_CRYPTO_CRC32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t CRC32(const void* data, uint32_t length);
// One byte step on a register held by the caller; stores and returns it.
uint32_t CRC32_1(uint32_t* reg, uint8_t byte);
// Continues `reg` over more bytes and returns the new register.
uint32_t CRC32_n(uint32_t reg, const void* data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
