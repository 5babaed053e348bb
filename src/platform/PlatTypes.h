/* Basic types of the platform layer: fixed-width integers, characters, result
 * codes, configuration value types and the 16-byte identifier. Usable from C and
 * C++; everything the quarantine store, the scanner and the update daemon share
 * with this layer starts here. */
#ifndef ZELMOR_PLATFORM_PLATTYPES_H
#define ZELMOR_PLATFORM_PLATTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t U8;
typedef uint16_t U16;
typedef uint32_t U32;
typedef uint64_t U64;
typedef int8_t S8;
typedef int16_t S16;
typedef int32_t S32;
typedef int64_t S64;

/* One byte of UTF-8 text; `char` is signed on this platform, so bytes of 0x80 and
 * above compare below every ASCII character. */
typedef char TCHAR;
typedef TCHAR* tstring;
typedef TCHAR OLECHAR;
typedef const TCHAR* LPCOLESTR;

typedef S32 HRESULT;

#define ZELMOR_SUCCEEDED(r) ((HRESULT)(r) >= 0)
#define ZELMOR_FAILED(r) ((HRESULT)(r) < 0)
#define ZELMOR_SEVERITY_SUCCESS 0
#define ZELMOR_SEVERITY_ERROR 1
#define ZELMOR_FACILITY_ITF 4

/* Result codes; other modules export these values, so they never change. */
#define ZELMOR_S_OK ((HRESULT)0x00000000)
#define ZELMOR_S_FALSE ((HRESULT)0x00000001)
#define ZELMOR_E_NOTIMPL ((HRESULT)0x80004001)
#define ZELMOR_E_NOINTERFACE ((HRESULT)0x80004002)
#define ZELMOR_E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define ZELMOR_E_OUT_OF_DISK ((HRESULT)0x80030070)
#define ZELMOR_E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define ZELMOR_E_INVALIDARG ((HRESULT)0x80070057)
#define ZELMOR_CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME ((HRESULT)0x8004020C)
#define ZELMOR_TESK_ERROR_INVALID_CONFIG_TYPE ((HRESULT)0x8004020D)
#define ZELMOR_TESK_ERROR_COULD_NOT_OPEN ((HRESULT)0x80040210)
#define ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL ((HRESULT)0x80040216)
#define ZELMOR_TESK_ERROR_CANNOT_SET_OPTION ((HRESULT)0x00040224)
#define ZELMOR_TESK_ERROR_STREAM_READ_FAIL ((HRESULT)0x80040229)
#define ZELMOR_TESK_ERROR_STREAM_WRITE_FAIL ((HRESULT)0x8004022A)
#define ZELMOR_TESK_ERROR_INTERNAL_ERROR ((HRESULT)0x80040236)
#define ZELMOR_TESK_WARNING_ALREADY_CREATED ((HRESULT)0x00040300)
#define ZELMOR_TESK_WARNING_ALREADY_OPEN ((HRESULT)0x00040301)
#define ZELMOR_TESK_ERROR_DB_OPERATION ((HRESULT)0x80040302)
#define ZELMOR_TESK_ERROR_SRC_FILE_SIZE ((HRESULT)0x80040303)
#define ZELMOR_TESK_ERROR_COULD_NOT_REMOVE ((HRESULT)0x80040304)
#define ZELMOR_TESK_ERROR_SIZE_LIMIT ((HRESULT)0x80040305)
#define ZELMOR_TESK_ERROR_SET_FILE_PRIVILIGES ((HRESULT)0x80040306)
#define ZELMOR_TESK_ERROR_RESTORE_EXISTING ((HRESULT)0x80040308)

/* How a configuration value (always carried as text) is to be read. */
#define ZELMOR_TYPE_INVALID 0u
#define ZELMOR_TYPE_U08 1u
#define ZELMOR_TYPE_U16 2u
#define ZELMOR_TYPE_U32 3u
#define ZELMOR_TYPE_S08 4u
#define ZELMOR_TYPE_S16 5u
#define ZELMOR_TYPE_S32 6u
#define ZELMOR_TYPE_BOOLEAN 7u
#define ZELMOR_TYPE_BYTESTREAM 8u
#define ZELMOR_TYPE_OPTION_GROUP 9u
#define ZELMOR_TYPE_STRING 10u
#define ZELMOR_TYPE_U32INT 11u

/* 16-byte identifier; the integer fields are little-endian in memory. */
typedef struct GUID {
    U32 Data1;
    U16 Data2;
    U16 Data3;
    U8 Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID* REFIID;
typedef const GUID* REFCLSID;
typedef const GUID* REFGUID;

/* Equal when both are the same object or all four fields match; two nulls are
 * equal, one null is not. */
int IsEqualGUID(REFGUID a, REFGUID b);

extern const GUID IID_IUnknown; /* 00000000-0000-0000-C000-000000000046 */

#ifdef __cplusplus
}
#endif

#endif
