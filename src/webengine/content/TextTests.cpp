/*
 * Guesses a content type from raw bytes alone, without a rule file. builtinTextTests looks for a
 * troff request, a Fortran comment, a known word near the start and last a tar header, and the
 * first hit ends the search. A hit is appended as text pieces, so one recognition can add two
 * entries.
 */
#include "webengine/content/TextTests.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace QOV {

namespace {

// kind is an index into types, so both tables must change together.
struct Name {
    const char* token;
    int kind;
};

// Compared in this order, html first.
constexpr Name names[] = {
    {"<html>", 0},    {"<HTML>", 0},
    {"<head>", 0},    {"<HEAD>", 0},
    {"<title>", 0},   {"<TITLE>", 0},
    {"<h1>", 0},      {"<H1>", 0},
    {"<!--", 0},      {"<!DOCTYPE HTML", 0},
    {"/*", 1},        {"#include", 1},
    {"char", 1},      {"double", 1},
    {"extern", 1},    {"float", 1},
    {"real", 1},      {"struct", 1},
    {"union", 1},     {"CFLAGS", 3},
    {"LDFLAGS", 3},   {"all:", 3},
    {".PRECIOUS", 3}, {"dcl", 4},
    {".ascii", 5},    {".asciiz", 5},
    {".byte", 5},     {".even", 5},
    {".globl", 5},    {"clr", 5},
    {"The", 6},       {"the", 6},
    {"(input,", 7},   {"Received:", 8},
    {">From", 8},     {"Return-Path:", 8},
    {"Cc:", 8},       {"Newsgroups:", 9},
    {"Path:", 9},     {"Organization:", 9},
};
static_assert(sizeof names / sizeof names[0] == 40);

constexpr const char* types[] = {
    "text/html",      "text/plain",   "text/plain",         "text/plain",
    "text/plain",     "text/plain",   "text/plain",         "text/plain",
    "message/rfc822", "message/news", "application/binary",
};
static_assert(sizeof types / sizeof types[0] == 11);

constexpr size_t kWordWindow = 1024;
constexpr size_t kTarBlock = 512;
constexpr unsigned char kEscape = 0x1B;

bool isWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Unlike isWhite this leaves out the vertical tab, which therefore stays part of a word.
bool isSeparator(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isTroff(const unsigned char* d, size_t n) {
    if (n == 0 || d[0] != '.') return false;
    size_t i = 1;
    while (i < n && isWhite(d[i])) ++i;
    // The bound covers both characters read: ".TH" and ". TH" pass, ".T" alone does not.
    return i + 1 < n && (isAlnum(d[i]) || d[i] == '\\') && isAlnum(d[i + 1]);
}

int wordKind(std::string_view token) {
    // The whole word must match, case included. token must not be empty, because its first
    // character is read before the comparison.
    for (const auto& name : names)
        if (token[0] == name.token[0] && token == name.token) return name.kind;
    return -1;
}

}  // namespace

bool isTarHeader(const unsigned char* d, size_t n) {
    if (n < kTarBlock) return false;
    constexpr size_t kSumAt = 148, kSumLen = 8;
    // The checksum field itself counts as eight spaces, as the tar format lays down.
    uint64_t sum = 0;
    for (size_t i = 0; i < kTarBlock; ++i)
        sum += (i >= kSumAt && i < kSumAt + kSumLen) ? ' ' : d[i];

    const unsigned char* p = d + kSumAt;
    // left keeps p inside the eight-byte field, which need not end in a NUL.
    size_t left = kSumLen;
    while (left > 0 && isWhite(*p)) {
        ++p;
        --left;
    }
    if (left == 0) return false;
    // The digits are octal: "17" gives 15.
    uint64_t recorded = 0;
    while (left > 0 && *p >= '0' && *p <= '7') {
        recorded = (recorded << 3) | (*p++ - '0');
        --left;
    }
    if (left > 0 && *p != '\0' && !isWhite(*p)) return false;
    return sum == recorded;
}

bool builtinTextTests(const unsigned char* d, size_t n, std::vector<std::string>& results) {
    if (isTroff(d, n)) {
        results.emplace_back("application/x-troff");
        return true;
    }
    if (n >= 2 && (d[0] == 'c' || d[0] == 'C') && isWhite(d[1])) {
        results.emplace_back("text/plain");
        return true;
    }

    // A word that crosses the end of the window is compared cut off.
    size_t window = n < kWordWindow ? n : kWordWindow;
    for (size_t i = 0; i < window;) {
        while (i < window && isSeparator(d[i])) ++i;
        size_t start = i;
        while (i < window && !isSeparator(d[i])) ++i;
        if (i == start) break;
        int kind = wordKind(std::string_view(reinterpret_cast<const char*>(d + start), i - start));
        // i already stands behind the word, so the loop moves on to the next one.
        if (kind < 0) continue;
        results.emplace_back(types[kind]);
        // The whole window is searched, not just the matched word.
        if (std::memchr(d, kEscape, window)) results.emplace_back(" (with escape sequences)");
        return true;
    }

    if (isTarHeader(d, n)) {
        results.emplace_back("application/x-tar");
        return true;
    }
    return false;
}

}  // namespace QOV
