/*
 * Guesses a content type by trying the rules in file order, then the built-in text tests, then a
 * look for bytes of 0x80 and above. Each guess gets its own MagicContext; tryit first undoes a
 * known content coding, then runs these steps, and its Outcome picks the answer. The rules are
 * filled by the constructor and only read afterwards.
 */
#include "webengine/content/FileTypeImpl.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "webengine/content/Decompression.h"
#include "webengine/content/MagicMatch.h"
#include "webengine/content/MagicReader.h"
#include "webengine/content/TextTests.h"

namespace QOV {

namespace {

// One guess.
struct MagicContext {
    const std::vector<magic>& rules;
    const char* contentEncoding;  // may be null
    // Texts of the matching rules, with single blanks as entries between them; guessContentType
    // returns just the first.
    std::vector<std::string> results;
};

enum class Outcome { Found, PlainText, Binary, DecodingFailed };

struct Decoder {
    const char* name;
    void (*decode)(const char*, size_t, std::string&);
};
// Names are compared exactly, so "GZIP" meets no entry and the bytes are typed as they came.
constexpr Decoder content_decoders[] = {
    {"gzip", Zelmor::decode_gzip},
    {"deflate", Zelmor::decode_deflate},
};

constexpr size_t kBinaryWindow = 128;

void addResult(MagicContext& ctx, const MagicValue& v, const magic& m) {
    if (auto text = mprint(v, m)) ctx.results.push_back(std::move(*text));
}

// The rules in file order; true when they found a type.
bool softMagic(MagicContext& ctx, const unsigned char* data, size_t length) {
    const auto& rules = ctx.rules;
    const size_t n = rules.size();
    MagicValue v;
    size_t i = 0;
    while (i < n) {
        const magic& top = rules[i];
        if (!mget(v, data, length, top) || !mcheck(v, top)) {
            // A failed level-0 rule takes all its deeper lines with it.
            for (++i; i < n && rules[i].level != 0; ++i) {
            }
            continue;
        }
        addResult(ctx, v, top);

        // The deepest level that may be tried next. With levels 0, 1, 2, 1, a failure of the first
        // level-1 line leaves this at 1, so the level-2 line is skipped and the last line is
        // tried; a match would have raised it to 2.
        unsigned current = top.level + 1u;
        // Stays true when the rule has no deeper lines, so that it decides alone. A failed line
        // clears it and the next level-1 line sets it again.
        bool flag = true;
        size_t j = i + 1;
        for (; j < n && rules[j].level != 0; ++j) {
            const magic& m = rules[j];
            if (m.level > current) continue;
            current = m.level;
            if (m.level == 1) flag = true;
            if (!mget(v, data, length, m) || !mcheck(v, m)) {
                flag = false;
                continue;
            }
            bool described = !m.description.empty();
            if (!ctx.results.empty() && described && !m.noSpace) ctx.results.emplace_back(" ");
            addResult(ctx, v, m);
            ++current;
            if (described && flag) return true;
        }
        if (flag) return true;
        i = j;
    }
    return false;
}

Outcome tryit(MagicContext& ctx, const unsigned char* data, size_t length, bool decode) {
    if (decode && ctx.contentEncoding) {
        for (const auto& d : content_decoders) {
            if (std::strcmp(ctx.contentEncoding, d.name) != 0) continue;
            std::string decoded;
            d.decode(reinterpret_cast<const char*>(data), length, decoded);
            if (decoded.empty()) {
                std::fputs("NOTE: decompress failed\n", stderr);
                return Outcome::DecodingFailed;
            }
            // The decoded buffer must outlive this call; passing false keeps the bytes from being
            // decoded twice.
            return tryit(ctx, reinterpret_cast<const unsigned char*>(decoded.data()),
                         decoded.size(), false);
        }
    }
    if (softMagic(ctx, data, length)) return Outcome::Found;
    if (builtinTextTests(data, length, ctx.results)) return Outcome::Found;
    // With no bytes the loop does not run and the outcome is PlainText.
    size_t window = length < kBinaryWindow ? length : kBinaryWindow;
    for (size_t i = 0; i < window; ++i)
        if (data[i] >= 0x80) return Outcome::Binary;
    return Outcome::PlainText;
}

}  // namespace

FileTypeImpl::FileTypeImpl(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (in) rules_ = readMagicRules(in);
}

FileTypeImpl::FileTypeImpl(std::istream& rules) : rules_(readMagicRules(rules)) {}

std::string FileTypeImpl::guessContentType(const char* contentEncoding, const char* data,
                                           size_t length) const {
    // Gives the readers a real address to work from when there is no data.
    static const char empty = '\0';
    if (!data) {
        data = &empty;
        length = 0;
    }
    MagicContext ctx{rules_, contentEncoding, {}};
    switch (tryit(ctx, reinterpret_cast<const unsigned char*>(data), length, true)) {
        case Outcome::Found:
            // A match whose lines carry no description names no type.
            return ctx.results.empty() ? std::string() : ctx.results.front();
        case Outcome::PlainText:
            return "text/plain";
        case Outcome::DecodingFailed:
            return "compressed_error";
        case Outcome::Binary:
            break;
    }
    return "application/octet-stream";
}

}  // namespace QOV
