/*
 * Compares, copies, searches and converts byte strings, changing the case of ASCII letters and
 * leaving other bytes alone. The case-blind comparisons rest on one step, ZELMOR_toupper, reached
 * directly or through zelmorUcaseCmpChar. The duplicating functions return new heap strings that
 * the caller frees, while the converters write into buffers the caller supplies. The hex
 * converters check the input and the needed size before they write, so a refused call leaves the
 * output buffer untouched.
 */
#include "platform/Strings.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/core/HexDigit.h"

extern "C" {

int ZELMOR_toupper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

int ZELMOR_tolower(int c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

TCHAR* zelmorMakeUcaseChar(const TCHAR* in, TCHAR* out) {
    if (!out) return nullptr;
    *out = in ? static_cast<TCHAR>(ZELMOR_toupper(*in)) : 0;
    return out;
}

TCHAR* zelmorMakeLcaseChar(const TCHAR* in, TCHAR* out) {
    if (!out) return nullptr;
    *out = in ? static_cast<TCHAR>(ZELMOR_tolower(*in)) : 0;
    return out;
}

// A null pointer sorts before a character and two nulls are equal. Otherwise the result is the
// difference of the upper-case values: 'a' against 'B' gives 65 - 66 = -1.
int zelmorUcaseCmpChar(const TCHAR* a, const TCHAR* b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    TCHAR ua, ub;
    zelmorMakeUcaseChar(a, &ua);
    zelmorMakeUcaseChar(b, &ub);
    return ua - ub;
}

// The loop ends at the terminator of `set`, so a zero character never counts as a member.
int isTCHARanyOfThese(const TCHAR* c, const TCHAR* set) {
    if (!c || !set) return 0;
    for (const TCHAR* p = set; *p; ++p)
        if (*p == *c) return 1;
    return 0;
}

int zelmorIsWhiteSpace(const TCHAR* c) {
    return isTCHARanyOfThese(c, " \t\n\r");
}
int zelmorIsCRorLF(const TCHAR* c) {
    return isTCHARanyOfThese(c, "\n\r");
}
int zelmorIsQuote(const TCHAR* c) {
    return isTCHARanyOfThese(c, "\"");
}
int zelmorIsEscape(const TCHAR* c) {
    return isTCHARanyOfThese(c, "\\");
}

TCHAR* makeTCHARtstring(const TCHAR* c, TCHAR* out) {
    if (!out) return nullptr;
    out[0] = c ? *c : 0;
    out[1] = 0;
    return out;
}

int getTCHAR(TCHAR* out, FILE* stream) {
    if (!out || !stream || feof(stream) || ferror(stream)) return -1;
    // Kept as an int so that the byte 0xFF stays distinct from EOF; narrowing comes after the
    // test.
    int c = fgetc(stream);
    if (c == EOF) return -1;
    *out = static_cast<TCHAR>(c);
    return 1;
}

TCHAR* TCHAR_makeTCHAR(const TCHAR* s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    auto* copy = static_cast<TCHAR*>(malloc(n));
    if (copy) memcpy(copy, s, n);
    return copy;
}

TCHAR* stringDuplicate(const TCHAR* s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    auto* copy = static_cast<TCHAR*>(calloc(n, 1));
    if (copy) memcpy(copy, s, n);
    return copy;
}

// The length limit keeps the size with its terminator within 32 bits: the longest accepted string
// has 0xFFFFFFFE bytes and needs 0xFFFFFFFF.
TCHAR* TESKstringDuplicate(const TCHAR* s) {
    if (!s || strlen(s) >= 0xFFFFFFFFu) return nullptr;
    return stringDuplicate(s);
}

TCHAR* stringUpperDuplicate(const TCHAR* s) {
    if (!s) return nullptr;
    // The multibyte scratch buffer of the conversion: taken and given back first,
    // so that a process short of memory fails here rather than half-way.
    void* scratch = malloc(MB_CUR_MAX + 1);
    if (!scratch) return nullptr;
    free(scratch);
    size_t n = strlen(s);
    auto* copy = static_cast<TCHAR*>(malloc(n + 1));
    if (!copy) return nullptr;
    for (size_t i = 0; i < n; ++i) zelmorMakeUcaseChar(s + i, copy + i);
    copy[n] = 0;
    return copy;
}

// strnlen looks at no more than n bytes, so `s` needs no terminator within them. With n = 3,
// "abcdef" becomes "abc" and the terminator goes to dst[3]. A null `s` gives an empty string.
TCHAR* copyTstringMaxBytes(TCHAR* dst, const TCHAR* s, size_t n) {
    if (!dst) return nullptr;
    size_t len = s ? strnlen(s, n) : 0;
    if (len) memcpy(dst, s, len);
    dst[len] = 0;
    return dst;
}

void stringToFixedBuffer(TCHAR* dst, const TCHAR* s, size_t size) {
    if (!dst || size == 0) return;
    copyTstringMaxBytes(dst, s, size - 1);
}

// Text that is too long is cut and still reported as success: with size 4, "ABCDE" gives "abc".
// The buffer is cleared before `s` is read, so the two must not overlap; the clearing also
// supplies the terminator.
HRESULT ConvertStringToLowerCase(const TCHAR* s, TCHAR* buf, size_t size) {
    if (!s || !buf || size == 0) return ZELMOR_E_INVALIDARG;
    memset(buf, 0, size);
    for (size_t i = 0; i + 1 < size && s[i]; ++i) buf[i] = static_cast<TCHAR>(ZELMOR_tolower(s[i]));
    return ZELMOR_S_OK;
}

// A null argument gives 1, even when both are null. The final comparison also settles strings of
// different length: "ab" against "abc" ends as 0 - 'C', which is negative.
int stringCaseCmp(const TCHAR* a, const TCHAR* b) {
    if (!a || !b) return 1;
    while (*a && *b && zelmorUcaseCmpChar(a, b) == 0) {
        ++a;
        ++b;
    }
    return zelmorUcaseCmpChar(a, b);
}

int stringUCmp(const TCHAR* a, const TCHAR* b) {
    return stringCaseCmp(a, b);
}

int TESKstringUCmp(const TCHAR* a, const TCHAR* b) {
    if (!a || !b) return 1;
    while (*a && *b && ZELMOR_toupper(*a) == ZELMOR_toupper(*b)) {
        ++a;
        ++b;
    }
    return ZELMOR_toupper(*a) - ZELMOR_toupper(*b);
}

// Unlike stringCaseCmp, two nulls are equal here. The loop stops at index n - 1 at the latest, so
// with n = 3 "abcX" and "ABCY" compare 'c' with 'C' and give 0.
int stringNCaseCmp(const TCHAR* a, const TCHAR* b, int n) {
    if (!a && !b) return 0;
    if (!a || !b) return 1;
    if (n < 1) return 0;
    // Comparing at most n characters is what cutting both copies after n gives.
    int i = 0;
    while (i < n - 1 && a[i] && b[i] && zelmorUcaseCmpChar(a + i, b + i) == 0) ++i;
    return zelmorUcaseCmpChar(a + i, b + i);
}

const TCHAR* stringFindLast(const TCHAR* s, const TCHAR* pattern) {
    // An empty pattern must be refused: its length is 0, so the search below would never advance.
    if (!s || !pattern || !*pattern) return nullptr;
    size_t plen = strlen(pattern);
    const TCHAR* last = nullptr;
    for (const TCHAR* p = strstr(s, pattern); p; p = strstr(p + plen, pattern)) last = p;
    return last;
}

const TCHAR* stringFindLastOneOf(const TCHAR* s, const TCHAR* set) {
    if (!s || !set) return nullptr;
    const TCHAR* last = nullptr;
    // Stops before the terminator of `s`, because strchr would find a zero character at the end of
    // `set`.
    for (const TCHAR* p = s; *p; ++p)
        if (strchr(set, *p)) last = p;
    return last;
}

// Cuts off the whole run of copies of `tail` that ends the string. With ".x", "a.x.x" becomes "a",
// while in "a.xb.x" the first run stops at 'b', the search resumes there and the result is "a.xb".
// An empty tail is refused since stepping by 0 would not end.
void TESKstringStripTrailing(TCHAR* s, const TCHAR* tail) {
    if (!s || !tail || !*s || !*tail) return;
    size_t tlen = strlen(tail);
    for (TCHAR* run = strstr(s, tail); run;) {
        TCHAR* end = run;
        while (strncmp(end, tail, tlen) == 0) end += tlen;
        if (*end == 0) {
            *run = 0;
            return;
        }
        run = strstr(end, tail);
    }
}

HRESULT SetStringAndLength(U32 size, TCHAR* buffer, U32* needed, const TCHAR* s) {
    if (!buffer && !needed) return ZELMOR_E_INVALIDARG;
    if (needed) *needed = 0;
    // Emptied before the size check, so a buffer that is too small holds an empty string, while
    // *needed still reports the full size. A null `s` counts as an empty string of size 1.
    if (buffer && size >= 1) buffer[0] = 0;
    size_t len = s ? strlen(s) : 0;
    if (len > 0xFFFFFFFEu) return ZELMOR_E_UNEXPECTED;
    U32 need = static_cast<U32>(len + 1);
    if (needed) *needed = need;
    if (buffer) {
        if (size < need) return ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL;
        if (s) memcpy(buffer, s, need);
    }
    return ZELMOR_S_OK;
}

// Makes two passes: the first validates and counts digits, the second writes. Spaces are skipped
// even inside a pair, so "4 1 42" has four digits and gives the bytes 0x41 and 0x42.
HRESULT BytestreamToU08(const TCHAR* text, U32 max_bytes, U8* buffer, U32 size, U32* count) {
    if (count) *count = 0;
    if (!text || max_bytes == 0 || (!buffer && !count)) return ZELMOR_E_INVALIDARG;
    size_t digits = 0;
    for (const TCHAR* p = text; *p; ++p) {
        if (*p == ' ') continue;
        if (foundation::hexDigitValue(*p) < 0) return ZELMOR_E_INVALIDARG;
        ++digits;
    }
    if (digits % 2) return ZELMOR_E_INVALIDARG;
    size_t n = digits / 2;
    if (n > max_bytes) return ZELMOR_TESK_ERROR_SIZE_LIMIT;
    if (buffer) {
        if (size < n) return ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL;
        size_t out = 0;
        // Holds the first digit of a pair; -1 means that the next digit starts a new byte.
        int high = -1;
        for (const TCHAR* p = text; *p; ++p) {
            if (*p == ' ') continue;
            int v = foundation::hexDigitValue(*p);
            if (high < 0) {
                high = v;
            } else {
                buffer[out++] = static_cast<U8>((high << 4) | v);
                high = -1;
            }
        }
    }
    if (count) *count = static_cast<U32>(n);
    return ZELMOR_S_OK;
}

HRESULT BytestreamFromU08(const U8* bytes, U32 n, U32 size, TCHAR* buffer, U32* needed) {
    static const char kDigits[] = "0123456789abcdef";
    if (needed) *needed = 0;
    if (!bytes || (!buffer && !needed)) return ZELMOR_E_INVALIDARG;
    // Computed in 64 bits because doubling could wrap: n = 0x80000000 needs 0x100000001 characters
    // and is refused, while 0x7FFFFFFF needs 0xFFFFFFFF and passes.
    U64 need = 2 * static_cast<U64>(n) + 1;
    if (need > 0xFFFFFFFFu) return ZELMOR_E_INVALIDARG;
    if (buffer) {
        // Returns with *needed still 0, unlike SetStringAndLength, so the size has to be asked for
        // with a null buffer.
        if (size < need) return ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL;
        for (U32 i = 0; i < n; ++i) {
            buffer[2 * i] = kDigits[bytes[i] >> 4];
            buffer[2 * i + 1] = kDigits[bytes[i] & 15];
        }
        buffer[2 * static_cast<U64>(n)] = 0;
    }
    if (needed) *needed = static_cast<U32>(need);
    return ZELMOR_S_OK;
}

// Accepts at most eight digits that end the string: "1F" gives 31, while "1G" or a ninth digit
// leaves *out unchanged. Callers can therefore preset a default.
void U32fromHex(const TCHAR* text, U32* out) {
    if (!text) return;
    U32 value = 0;
    int i = 0;
    for (; i < 8; ++i) {
        int v = foundation::hexDigitValue(text[i]);
        if (v < 0) break;
        value = (value << 4) | static_cast<U32>(v);
    }
    if (text[i] == 0 && out) *out = value;
}

int isMacAlias(const TCHAR*) {
    return 0;
}

int macFilePathFromAlias(const TCHAR*, TCHAR**) {
    return -1;
}

}  // extern "C"
