/* Memory-mapped files: a range of an open file mapped shared for reading and
 * writing, written back when it is closed. Offsets and lengths are signed
 * 32-bit like the rest of the VENG_ file interface; a negative one is refused
 * with EINVAL, and so is an offset that is not a multiple of the page size. */
#ifndef ZELMOR_PLATFORM_MAPPEDFILE_H
#define ZELMOR_PLATFORM_MAPPEDFILE_H

#include <stddef.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VENG_PAGE_SIZE 4096u

typedef struct VENG_MMFHandle {
    void* address;
    size_t length;
} VENG_MMFHandle;

/* Makes sure the file reaches offset + length (a shorter file is extended with
 * zeros; a longer one is left as it is), then maps the range as VENG_MMFOpen. */
VENG_MMFHandle* VENG_MMFNew(int fd, void* address, S32 offset, S32 length);
/* Maps `length` bytes from `offset` (0: the rest of the file, which must then
 * be a regular file) at `address`, or anywhere for a null address. Null with
 * errno set when the mapping fails or would land elsewhere than asked. */
VENG_MMFHandle* VENG_MMFOpen(int fd, void* address, S32 offset, S32 length);
/* Writes the mapping back synchronously, unmaps it and frees the handle:
 * 0, or -1 with errno when writing back or unmapping failed. */
int VENG_MMFClose(VENG_MMFHandle* handle);
void* VENG_MMFBaseAddress(const VENG_MMFHandle* handle);
size_t VENG_pageAlignSize(size_t n);

#ifdef __cplusplus
}
#endif

#endif
