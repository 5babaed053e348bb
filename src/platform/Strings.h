/* Character and string functions, the string-out protocol of every text getter,
 * hex text conversions and the alias functions. Case is ASCII only: text is UTF-8
 * but every function here works byte by byte. Strings handed out are allocated
 * with malloc and freed by the caller with free. */
#ifndef ZELMOR_PLATFORM_STRINGS_H
#define ZELMOR_PLATFORM_STRINGS_H

#include <stdio.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Characters */
int ZELMOR_toupper(int c);
int ZELMOR_tolower(int c);
TCHAR* zelmorMakeUcaseChar(const TCHAR* in, TCHAR* out);
TCHAR* zelmorMakeLcaseChar(const TCHAR* in, TCHAR* out);
int zelmorUcaseCmpChar(const TCHAR* a, const TCHAR* b);
int isTCHARanyOfThese(const TCHAR* c, const TCHAR* set);
int zelmorIsWhiteSpace(const TCHAR* c);
int zelmorIsCRorLF(const TCHAR* c);
int zelmorIsQuote(const TCHAR* c);
int zelmorIsEscape(const TCHAR* c);
/* `out` must hold two bytes. */
TCHAR* makeTCHARtstring(const TCHAR* c, TCHAR* out);
/* 1 and *out set, or -1 at end of file or on a stream error. */
int getTCHAR(TCHAR* out, FILE* stream);

/* Strings */
TCHAR* TCHAR_makeTCHAR(const TCHAR* s);
TCHAR* stringDuplicate(const TCHAR* s);
TCHAR* TESKstringDuplicate(const TCHAR* s);
TCHAR* stringUpperDuplicate(const TCHAR* s);
/* `dst` must hold n + 1 bytes. */
TCHAR* copyTstringMaxBytes(TCHAR* dst, const TCHAR* s, size_t n);
void stringToFixedBuffer(TCHAR* dst, const TCHAR* s, size_t size);
HRESULT ConvertStringToLowerCase(const TCHAR* s, TCHAR* buf, size_t size);
int stringCaseCmp(const TCHAR* a, const TCHAR* b);
int stringUCmp(const TCHAR* a, const TCHAR* b);
int TESKstringUCmp(const TCHAR* a, const TCHAR* b);
int stringNCaseCmp(const TCHAR* a, const TCHAR* b, int n);
const TCHAR* stringFindLast(const TCHAR* s, const TCHAR* pattern);
const TCHAR* stringFindLastOneOf(const TCHAR* s, const TCHAR* set);
void TESKstringStripTrailing(TCHAR* s, const TCHAR* tail);

/* The string-out protocol: call once with a null buffer to learn the size in
 * *needed, then again with a buffer of that size. */
HRESULT SetStringAndLength(U32 size, TCHAR* buffer, U32* needed, const TCHAR* s);

/* Hex text */
HRESULT BytestreamToU08(const TCHAR* text, U32 max_bytes, U8* buffer, U32 size, U32* count);
HRESULT BytestreamFromU08(const U8* bytes, U32 n, U32 size, TCHAR* buffer, U32* needed);
void U32fromHex(const TCHAR* text, U32* out);

/* Aliases: this platform has none, so no path is an alias and none resolves. */
int isMacAlias(const TCHAR* path);
/* Length of the resolved path in a new heap string through *out, or -1. */
int macFilePathFromAlias(const TCHAR* path, TCHAR** out);

#ifdef __cplusplus
}
#endif

#endif
