/* Internal result codes of the quarantine store. Everything below the store's
 * interface methods returns one of these; each interface method translates the
 * code of its command once, with CellarnCodeToResult. */
#ifndef ZELMOR_QUARANTINE_CELLARNCODES_H
#define ZELMOR_QUARANTINE_CELLARNCODES_H

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef U32 KLRESULT;

#define KL_OK 0x00000000u
#define KL_W_BIN_EXISTS 0x20710001u
#define KL_E_BIN_OPEN 0xA0710002u
#define KL_E_REQUEST_FAILED 0xA071FF5Du
#define KL_E_PERMISSIONS 0xA071FF5Eu
#define KL_E_REMOVE_CONTAINER 0xA071FF5Fu
#define KL_E_BAD_MAGIC 0xA071FF60u
#define KL_E_CHECKSUM 0xA071FF61u
#define KL_E_RESTORE_EXISTS 0xA071FF62u
#define KL_E_CRYPTO 0xA071FF63u
#define KL_E_COMPRESSION 0xA071FF64u
#define KL_E_DIGEST 0xA071FF65u
#define KL_E_SOURCE_SIZE 0xA071FF6Au
#define KL_E_BIN_DIRECTORY 0xA071FF6Fu
#define KL_E_WRITE 0xA071FF70u
#define KL_E_READ 0xA071FF71u
#define KL_E_CREATE 0xA071FF72u
#define KL_E_OPEN 0xA071FF73u
#define KL_E_DB_TRANSACTION 0xA071FF7Eu
#define KL_E_DB_VERSION 0xA071FF7Fu
#define KL_E_BIN_FULL 0xA071FF80u
#define KL_E_DB_MANY_ROWS 0xA071FF81u
#define KL_E_DB_NO_ROW 0xA071FF82u
#define KL_E_DB_DUPLICATES 0xA071FF83u
#define KL_E_DB_QUERY 0xA071FF84u
#define KL_E_DB_DELETE 0xA071FF85u
#define KL_E_DB_INSERT 0xA071FF86u
#define KL_E_DB_NOT_OPEN 0xA071FF87u
#define KL_E_DB_OPEN 0xA071FF88u
#define KL_E_DB_TABLE 0xA071FF89u
#define KL_E_DB_REMOVE 0xA071FF8Au
#define KL_E_DB_CREATE 0xA071FF8Bu
#define KL_E_OPTION_NOT_SET 0xA071FF8Cu
#define KL_E_NOINTERFACE 0xA071FF92u
#define KL_E_UNEXPECTED 0xA071FF93u
#define KL_E_UNEXPECTED2 0xA071FF94u
#define KL_E_OPTION_TYPE 0xA071FF95u
#define KL_E_OPTION_NAME 0xA071FF96u
#define KL_E_TOO_LONG 0xA071FF97u
#define KL_E_OUTOFMEMORY 0xA071FF98u
#define KL_E_INVALIDARG 0xA071FF99u
#define KL_E_NOTIMPL 0xA071FF9Au

/* A failure has the top bit set; 0 and the "bin exists" warning do not. */
#define KL_FAILED(c) (((U32)(c)&0x80000000u) != 0)

/* The interface result for an internal code; unknown codes become
 * ZELMOR_TESK_ERROR_INTERNAL_ERROR. */
HRESULT CellarnCodeToResult(KLRESULT code);

#ifdef __cplusplus
}
#endif

#endif
