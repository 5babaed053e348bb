/* The container writer and reader. Every distinct quarantined content lives in a
 * container file of its own in the bin directory: an 88-byte header, then the
 * original bytes deflated (zlib stream) and encrypted with AES-256-CBC under a key
 * that EVP_BytesToKey derives from the store key and the header's salt.
 *
 * Header (little-endian): 0 magic 50 5C 01 00 | 4 u32 encryption type (0 none,
 * 1 AES-256-CBC) | 8 u32 flags (bit 0: payload is a zlib stream) | 12 u32 key
 * derivation iterations | 16 salt[8] | 24 SHA-256 of the original | 56 SHA-256 of
 * the payload | 88 payload. */
#ifndef ZELMOR_QUARANTINE_SAFECOPY_H
#define ZELMOR_QUARANTINE_SAFECOPY_H

#include <stddef.h>

#include "platform/PlatTypes.h"
#include "quarantine/CellarnCodes.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#define CISAFECOPY_HEADER_SIZE 88u
#define CISAFECOPY_MAGIC_SIZE 4u
#define CISAFECOPY_SALT_SIZE 8u
#define CISAFECOPY_SHA_SIZE 32u
#define CISAFECOPY_ITERATIONS 4000u
/* "KL" + 14 time digits + 3 attempt digits + ".dat" and the terminator. */
#define CISAFECOPY_NAME_SIZE 24u
#define CISAFECOPY_CMPR_NONE 20u
#define CISAFECOPY_CMPR_ZLIB 21u
#define CISAFECOPY_ENCR_NONE 0u
#define CISAFECOPY_ENCR_AES256 1u
#define CISAFECOPY_DEFAULT_MAX_FILE_SIZE 52428800u
#define CISAFECOPY_FLAG_ZLIB 1u
/* A joined bin path stays below this many bytes. */
#define CISAFECOPY_MAX_PATH 1024u

#ifdef __cplusplus
extern "C" {
#endif

extern const U8 CISafeCopyMagic[CISAFECOPY_MAGIC_SIZE];

typedef struct CISafeCopy CISafeCopy;

/* Slot order is the writer's interface. */
typedef struct CISafeCopyVtbl {
    KLRESULT (*SafeDeleteFromBin)(CISafeCopy* w, const char* container_name);
    KLRESULT(*SafeRestoreFile)
    (CISafeCopy* w, const char* container_name, const char* target_path,
     const U8* expected_original_sha);
    KLRESULT(*SafeCopyFile)
    (CISafeCopy* w, int source_fd, char* name_out, U8* original_sha_out, U32* size_out);
    KLRESULT (*FilePermissions)(CISafeCopy* w);
    KLRESULT (*SetRecycleBinLoc)(CISafeCopy* w, const char* dir);
    KLRESULT (*SetCmprType)(CISafeCopy* w, U32 type);
    KLRESULT (*SetEncrType)(CISafeCopy* w, U32 type);
    KLRESULT (*SetEncrKey)(CISafeCopy* w, const U8* key, U32 length);
    KLRESULT (*SetMaxFileSize)(CISafeCopy* w, U32 size);
} CISafeCopyVtbl;

#ifdef __cplusplus
}  // extern "C"

struct CISafeCopy {
    const CISafeCopyVtbl* lpVtbl;
    U32 cmprType;
    U32 encrType;
    // The writer's own copy: a later change of the store key leaves an open bin alone.
    std::vector<U8> key;
    // Ends with "/"; container names are joined to it.
    std::string binDir;
    U32 maxFileSize;
};

extern "C" {
#endif

/* A writer with compression 21, encryption 1, no key, no directory and the default
 * item limit; null when memory runs out. */
CISafeCopy* new_CISafeCopy(void);
void delete_CISafeCopy(CISafeCopy* w);

KLRESULT SafeDeleteFromBin(CISafeCopy* w, const char* container_name);
/* Writes the original of a container back to target_path, which must not exist.
 * A target this call created is removed again on failure; nothing else is. */
KLRESULT SafeRestoreFile(CISafeCopy* w, const char* container_name, const char* target_path,
                         const U8* expected_original_sha);
/* Writes a new container from source_fd. name_out takes CISAFECOPY_NAME_SIZE bytes,
 * original_sha_out 32; size_out (optional) the container's length. */
KLRESULT SafeCopyFile(CISafeCopy* w, int source_fd, char* name_out, U8* original_sha_out,
                      U32* size_out);
KLRESULT FilePermissions(CISafeCopy* w);
KLRESULT SetRecycleBinLoc(CISafeCopy* w, const char* dir);
KLRESULT SetCmprType(CISafeCopy* w, U32 type);
KLRESULT SetEncrType(CISafeCopy* w, U32 type);
KLRESULT SetEncrKey(CISafeCopy* w, const U8* key, U32 length);
KLRESULT SetMaxFileSize(CISafeCopy* w, U32 size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The name the naming rule gives next in the writer's directory (no file has it
 * yet), so that a store can record the container before it is written. */
bool SafeCopyNextName(const CISafeCopy* w, char* name_out);
/* SafeCopyFile under `wanted` (a name from SafeCopyNextName), or, when another
 * writer took that name meanwhile, under the next free one; name_out says which. */
KLRESULT SafeCopyFileAs(CISafeCopy* w, int source_fd, const char* wanted, char* name_out,
                        U8* original_sha_out, U32* size_out);
/* SafeRestoreFile writing at most original_size bytes: a payload that inflates
 * further fails the restore as soon as it passes that size. */
KLRESULT SafeRestoreFileUpTo(CISafeCopy* w, const char* container_name, const char* target_path,
                             const U8* expected_original_sha, U64 original_size);
#endif

#endif
