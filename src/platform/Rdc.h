/* The RDC block compressor: run-length and back-reference items under 16-bit
 * control words, for blocks of up to 32,767 bytes.
 *
 * A compressed block is a sequence of groups: a control word (little-endian)
 * and up to 16 items, bit 15 for the first item down to bit 0 for the
 * sixteenth; a clear bit is one literal byte, a set bit a coded item whose
 * first byte holds a command (high nibble) and a count (low nibble):
 *
 *   0     short run    2 bytes  count + 3 copies (3..18) of the next byte
 *   1     long run     3 bytes  (b1 * 16 + count) + 19 copies (19..4114) of b2
 *   2     long match   3 bytes  b2 + 16 bytes (16..271) from (b1 * 16 + count) + 3 back
 *   3..15 short match  2 bytes  command bytes from (b1 * 16 + count) + 3 back
 *
 * Neither function keeps state between calls nor allocates. */
#ifndef ZELMOR_PLATFORM_RDC_H
#define ZELMOR_PLATFORM_RDC_H

#include <limits.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RDC_MAX_BLOCK 32767
/* The result for an input longer than RDC_MAX_BLOCK: no block gives it, and
 * rdc_decompress refuses it. */
#define RDC_TOO_LONG INT_MIN

/* Compresses `length` bytes into `dst`, which must hold `length` bytes. The
 * compressed length, or minus `length` when the block is stored as it is (in
 * `dst` too). */
int rdc_compress(const U8* src, U32 length, U8* dst);

/* Expands what rdc_compress gave `code` for, into at most `capacity` bytes of
 * `dst`: the expanded length, or -1 for input that does not decode or would
 * not fit. Never reads outside the `code` bytes of `src` (or -`code` for a
 * stored block) nor writes outside `capacity` bytes of `dst`. */
int rdc_decompress(const U8* src, int code, U8* dst, int capacity);

#ifdef __cplusplus
}
#endif

#endif
