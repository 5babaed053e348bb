/*
 * Compares two kinds of text for the scanner, both without regard to case: command line options
 * and file names against wildcard patterns. Options are compared through upper-case copies that
 * live only for the call. Names are walked in place by a recursive matcher, which needs no memory
 * of its own beyond the stack.
 */
#include "scanner/Matchers.h"

#include <cstdlib>
#include <cstring>

#include "platform/Strings.h"

namespace scanner {

// Mode 0 wants the whole argument equal to the option, mode 1 only its beginning; another mode, or
// a null text, is no match. With option "-ext=" and argument "-EXT=doc" in mode 1 the result is 1
// and `rest` points at "doc".
int isItThisOption(const char* argument, const char* option, int prefixMode, const char** rest) {
    if (rest) *rest = nullptr;
    if ((prefixMode != 0 && prefixMode != 1) || !argument || !option) return 0;
    char* a = stringUpperDuplicate(argument);
    char* o = stringUpperDuplicate(option);
    int match = 0;
    // If either copy could not be made, the answer stays "no match".
    if (a && o) {
        if (prefixMode == 0) {
            match = strcmp(a, o) == 0;
        } else {
            size_t n = strlen(o);
            match = strncmp(a, o, n) == 0;
            // The rest points into the caller's argument, not into the upper-case copy, so it
            // keeps its case, outlives the frees below and must not be freed.
            if (match && rest) *rest = argument + n;
        }
    }
    free(a);
    free(o);
    return match;
}

namespace {

bool same(const char* a, const char* b) {
    return zelmorUcaseCmpChar(a, b) == 0;
}

// The name from `n` against the pattern from `p`; one byte at a time.
int matchFrom(const char* n, const char* p) {
    for (;;) {
        if (*p == '*') break;
        // Without a "*" the pattern has to use up the whole name, so "ab" does not match "abc".
        if (!*p) return *n == 0;
        if (*p == '?') {
            if (!*n) return 0;
        } else if (!*n || !same(n, p)) {
            return 0;
        }
        ++n;
        ++p;
    }
    // A run of "*" and "?": each "?" takes one character.
    while (*p == '*' || *p == '?') {
        if (*p == '?') {
            if (!*n) return 0;
            ++n;
        }
        ++p;
    }
    // A pattern that ends in a run with "*" accepts whatever is left of the name, even nothing.
    if (!*p) return 1;
    // Tries each place where the literal after the run could start. For "a.b.c" against "*.c" the
    // first dot fails, because "b" is not "c", and the second one matches.
    for (; *n; ++n)
        if (same(n, p) && matchFrom(n + 1, p + 1)) return 1;
    return 0;
}

}  // namespace

// A null name or pattern matches nothing; an empty pattern matches only an empty name.
int matchWildcard(const char* name, const char* pattern) {
    if (!name || !pattern) return 0;
    return matchFrom(name, pattern);
}

}  // namespace scanner
