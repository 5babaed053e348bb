#include "webengine/uri/URI.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "webengine/base/ByteScan.h"
#include "webengine/base/ObjectPool.h"
#include "webengine/uri/URINormalization.h"

namespace QOV {

namespace {

constexpr size_t kNone = std::string::npos;

// Each name followed by ":"; a candidate scheme is known when it occurs in here.
constexpr std::string_view kKnownSchemes =
    "aaa:aaas:acap:afs:cap:cid:crid:data:dav:dict:dns:dtn:dvb:fax:file:ftp:geo:go:gopher:h323:"
    "http:https:iax:icap:icon:im:imap:info:ipp:iris:iris.beep:iris.lwz:iris.xpc:iris.xpcs:jms:"
    "ldap:mailserver:mailto:mid:modem:msrp:msrps:mtqp:mupdate:news:nfs:nntp:oid:"
    "opaquelocktoken:pack:pop:pres:prospero:rsync:rtsp:service:shttp:sieve:sip:sips:sms:snews:"
    "snmp:soap.beep:soap.beeps:tag:tel:telnet:tftp:thismessage:tip:tn3270:tv:urn:vemmi:"
    "videotex:wais:ws:wss:xmlrpc.beep:xmlrpc.beeps:xmpp:z39.50r:z39.50s:";

size_t endOr(size_t pos, size_t end) {
    return pos == kNone ? end : pos;
}

// The first of a, b or c at or after from, or kNone.
size_t findAny(std::string_view text, size_t from, char a, char b, char c) {
    if (from >= text.size()) return kNone;
    const size_t i = findFirstOf(text.data(), from, text.size(), a, b, c);
    return i == text.size() ? kNone : i;
}

// Whether the text up to and including a colon occurs in the known-scheme list;
// the two schemes nearly every URL has are answered without the search.
bool isKnownScheme(std::string_view withColon) {
    if (withColon == "http:" || withColon == "https:") return true;
    return kKnownSchemes.find(withColon) != kNone;
}

}  // namespace

struct URI::Impl : Pooled {
    // From the engine's pool: a URL is made for every request looked up, and
    // nearly every one is longer than a string holds without a block of its own.
    PoolString text;
    size_t start = 0;
    size_t passwordColon = kNone;
    size_t at = kNone;
    size_t portColon = kNone;
    size_t pathStart = kNone;
    size_t query = kNone;
    size_t fragment = kNone;
    // Whether the text is in normal form, where that was found as it was read.
    enum class Form : uint8_t { kUnknown, kNormal, kNotNormal };
    Form form = Form::kUnknown;

    // Where the path ends: at the query, else the fragment, else the end.
    size_t pathEnd() const { return query != kNone ? query : endOr(fragment, text.size()); }

    std::string between(size_t from, size_t to) const {
        if (from >= text.size() || to <= from) return {};
        return std::string(std::string_view(text).substr(from, to - from));
    }

    // A host that is a bracketed IPv6 literal holds colons of its own: the search
    // for the port colon starts after its closing bracket.
    size_t hostSearchFrom(size_t pos) const {
        if (pos < text.size() && text[pos] == '[') {
            size_t close = text.find(']', pos);
            if (close != kNone) return close;
        }
        return pos;
    }

    void set(std::string_view value) {
        text.assign(value);
        parseFrom(authorityStart());
    }

    // Where the authority begins: after a known scheme's ":" and up to two
    // slashes, or after any other scheme's "://"; else at the start.
    size_t authorityStart() const {
        size_t colon = text.find(':');
        // Text that begins with "/" is a path: a colon in its query ("/r?u=http://x")
        // does not make a scheme.
        if (colon == kNone || text[0] == '/') return 0;
        if (isKnownScheme(std::string_view(text).substr(0, colon + 1))) {
            size_t from = colon + 1;
            for (int i = 0; i < 2 && from < text.size() && text[from] == '/'; ++i) ++from;
            return from;
        }
        if (text.size() > colon + 3 && text[colon + 1] == '/' && text[colon + 2] == '/')
            return colon + 3;
        return 0;
    }

    // Finds the parts after the scheme, which ends at from.
    void parseFrom(size_t from) {
        form = Form::kUnknown;
        start = from;
        passwordColon = at = portColon = pathStart = query = fragment = kNone;

        size_t p = findAny(text, hostSearchFrom(start), ':', '@', '/');
        if (p == kNone) return;
        char b = text[p];
        if (b == ':') {
            portColon = p;
            p = findAny(text, p + 1, ':', '@', '/');
            if (p == kNone) return;
            b = text[p];
        }
        if (b == '@') {
            passwordColon = portColon;
            portColon = kNone;
            at = p;
            p = findAny(text, hostSearchFrom(p + 1), ':', '/', '/');
            if (p == kNone) return;
            b = text[p];
        }
        if (b == ':') {
            portColon = p;
            p = text.find('/', p + 1);
            if (p == kNone) return;
        }
        pathStart = p;
        size_t q = findAny(text, pathStart + 1, '?', '#', '#');
        if (q == kNone) return;
        if (text[q] == '?') {
            query = q;
            fragment = text.find('#', q + 1);
        } else {
            fragment = q;
        }
    }
};

Address::~Address() = default;

namespace {
// Eight bytes at a time: a scheme and a host are a few words long.
bool hasUpperCase(std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = kOnes * 0x80;
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // Per byte below 0x80: the high bit of low + 0x80 - 'A' is set from 'A' on,
        // that of low + 0x80 - 'Z' - 1 past 'Z'; neither sum carries into the next.
        const uint64_t low = w & ~kHigh;
        const uint64_t fromA = low + kOnes * (0x80 - 'A');
        const uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
        if ((fromA & ~pastZ & ~w & kHigh) != 0) return true;
    }
    for (; n > 0; ++p, --n)
        if (*p >= 'A' && *p <= 'Z') return true;
    return false;
}
// A "." or ".." segment in a path that begins with "/".
bool hasDotSegment(std::string_view path) {
    const char* p = path.data();
    const char* const end = p + path.size();
    while ((p = static_cast<const char*>(std::memchr(p, '.', size_t(end - p)))) != nullptr) {
        if (p != path.data() && p[-1] == '/') {
            const char* after = p + 1;
            if (after != end && *after == '.') ++after;
            if (after == end || *after == '/') return true;
        }
        ++p;
    }
    return false;
}
// A byte that a scheme or host may hold without its URL being read further than
// the usual "scheme://host/path": a port, user information or an IPv6 literal
// change where the parts begin, an escape or a capital what the normal form is.
constexpr std::array<bool, 256> kUnusualInAuthority = [] {
    std::array<bool, 256> unusual{};
    for (int c = 'A'; c <= 'Z'; ++c) unusual[c] = true;
    for (unsigned char c : {':', '@', '/', '%', '['}) unusual[c] = true;
    return unusual;
}();

bool hasUnusualByte(std::string_view text) {
    bool unusual = false;
    for (char c : text) unusual |= kUnusualInAuthority[static_cast<unsigned char>(c)];
    return unusual;
}

// What one pass over a URL's text from text[from] to its end finds: whether it
// holds an escape or a "." after a "/" (every dot segment begins so; a file name's
// dot does not), and where its first "?" or "#" and its first "#" lie. From the
// start of a URL only the first two count; from an origin-form target's "/" all.
struct TargetScan {
    bool escape = false;
    bool slashDot = false;
    size_t mark = kNone;
    size_t hash = kNone;
};
TargetScan scanTarget(std::string_view text, size_t from) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = from;
    TargetScan scan;
#if defined(__SSE2__)
    unsigned percent = 0, slashDot = 0;
    // The sixteen bytes at `at`, of which those from i on are new.
    const auto step = [&](size_t at, unsigned slashBefore) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const auto bits = [&](char c) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
        };
        const unsigned slash = bits('/');
        const unsigned fresh = 0xffffu << (i - at) & 0xffffu;
        percent |= bits('%');
        slashDot |= bits('.') & (slash << 1 | slashBefore);
        const unsigned hash = bits('#') & fresh;
        const unsigned mark = (bits('?') & fresh) | hash;
        if (scan.mark == kNone && mark != 0) scan.mark = at + unsigned(__builtin_ctz(mark));
        if (scan.hash == kNone && hash != 0) scan.hash = at + unsigned(__builtin_ctz(hash));
        return slash >> 15;
    };
    unsigned slashBefore = 0;
    for (; i + 16 <= n; i += 16) slashBefore = step(i, slashBefore);
    // The rest, when the text has sixteen bytes: its last sixteen. Each byte from
    // i on has the byte before it in the same step; bytes before i count only for
    // escapes and dots, where a second look changes nothing and a hit before the
    // target only sends its path to the exact test.
    if (i < n && n >= 16) {
        step(n - 16, 0);
        i = n;
    }
    scan.escape = percent != 0;
    scan.slashDot = slashDot != 0;
#endif
    for (; i < n; ++i) {
        const char c = p[i];
        scan.escape |= c == '%';
        scan.slashDot |= c == '.' && i > 0 && p[i - 1] == '/';
        if (scan.mark == kNone && (c == '?' || c == '#')) scan.mark = i;
        if (scan.hash == kNone && c == '#') scan.hash = i;
    }
    return scan;
}
}  // namespace

// Made without value-initialisation: every member has its initial value in its
// declaration, and clearing the whole state first is a string store per URL.
URI::URI() : m_impl(std::make_unique_for_overwrite<Impl>()) {}
URI::URI(const std::string& text) : URI() {
    m_impl->set(text);
}
URI::URI(std::string_view scheme, std::string_view authority, std::string_view target) : URI() {
    // Sized once and filled in place.
    PoolString& text = m_impl->text;
    text.resize(scheme.size() + 3 + authority.size() + target.size());
    char* p = text.data();
    for (const std::string_view part : {scheme, std::string_view("://"), authority, target}) {
        std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    // The scheme ends where it was put: nothing after it is searched for one.
    const size_t hostStart = scheme.size() + 3;
    if (target.empty() || target[0] != '/' || hasUnusualByte(scheme) || hasUnusualByte(authority)) {
        m_impl->parseFrom(hostStart);
        return;
    }
    // The usual request: a plain host and a path. The parts and whether the URL
    // is in normal form are read in one pass over the target, where parseFrom
    // and isNormalized would each read all of it.
    Impl& d = *m_impl;
    d.start = hostStart;
    d.pathStart = hostStart + authority.size();
    const TargetScan scan = scanTarget(text, d.pathStart);
    if (scan.mark != kNone && text[scan.mark] == '?') {
        d.query = scan.mark;
        d.fragment = scan.hash;
    } else {
        d.fragment = scan.mark;
    }
    const bool normal =
        !scan.escape && (!scan.slashDot || !hasDotSegment(std::string_view(text).substr(
                                               d.pathStart, d.pathEnd() - d.pathStart)));
    d.form = normal ? Impl::Form::kNormal : Impl::Form::kNotNormal;
}
URI::URI(const Address& address) : URI(address.getDottedQuad()) {}
URI::URI(const Address& address, const std::string& path) : URI() {
    std::string text = address.getDottedQuad();
    if (!path.empty()) {
        if (path[0] != '/') text += '/';
        text += path;
    }
    m_impl->set(text);
}
URI::URI(const URI& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
URI& URI::operator=(const URI& other) {
    if (this != &other) *m_impl = *other.m_impl;
    return *this;
}
URI::~URI() = default;

bool URI::operator==(const URI& other) const {
    return m_impl->text == other.m_impl->text;
}

std::string_view URI::fullUri() const {
    return m_impl->text;
}

const char* URI::c_str() const {
    return m_impl->text.c_str();
}

std::string URI::scheme() const {
    return std::string(std::string_view(m_impl->text).substr(0, m_impl->start));
}

std::string URI::authority() const {
    const Impl& d = *m_impl;
    return d.between(d.start, endOr(d.pathStart, d.text.size()));
}

std::string URI::userInfo() const {
    const Impl& d = *m_impl;
    return d.at == kNone ? std::string() : d.between(d.start, d.at);
}

std::string URI::userName() const {
    const Impl& d = *m_impl;
    if (d.at == kNone) return {};
    return d.between(d.start, endOr(d.passwordColon, d.at));
}

std::string URI::password() const {
    const Impl& d = *m_impl;
    if (d.at == kNone || d.passwordColon == kNone) return {};
    return d.between(d.passwordColon + 1, d.at);
}

std::string URI::host() const {
    const Impl& d = *m_impl;
    size_t from = d.at != kNone ? d.at + 1 : d.start;
    size_t to = d.portColon != kNone ? d.portColon : endOr(d.pathStart, d.text.size());
    return d.between(from, to);
}

uint16_t URI::port(uint16_t defaultPort) const {
    const Impl& d = *m_impl;
    if (d.portColon == kNone) return defaultPort;
    size_t end = endOr(d.pathStart, d.text.size());
    uint64_t value = 0;
    for (size_t i = d.portColon + 1; i < end && d.text[i] >= '0' && d.text[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint64_t>(d.text[i] - '0');
    return static_cast<uint16_t>(value);
}

std::string URI::path() const {
    const Impl& d = *m_impl;
    if (d.pathStart == kNone) return {};
    size_t end = d.pathEnd();
    return d.between(d.pathStart + 1, end);
}

std::string URI::query() const {
    const Impl& d = *m_impl;
    if (d.query == kNone) return {};
    return d.between(d.query + 1, endOr(d.fragment, d.text.size()));
}

std::string URI::fragment() const {
    const Impl& d = *m_impl;
    return d.fragment == kNone ? std::string() : d.between(d.fragment + 1, d.text.size());
}

std::string URI::uri() const {
    const Impl& d = *m_impl;
    const std::string_view text = d.text;
    if (d.portColon == kNone) return std::string(text.substr(0, endOr(d.query, text.size())));
    std::string result(text.substr(0, d.portColon));
    if (d.pathStart != kNone) result += d.between(d.pathStart, endOr(d.query, d.text.size()));
    return result;
}

void URI::setScheme(const std::string& name) {
    Impl& d = *m_impl;
    std::string prefix = name.substr(0, name.find(':'));
    if (!prefix.empty()) prefix += "://";
    d.text.replace(0, d.start, prefix);
    d.form = Impl::Form::kUnknown;
    const size_t oldStart = d.start;
    for (size_t* offset :
         {&d.start, &d.passwordColon, &d.at, &d.portColon, &d.pathStart, &d.query, &d.fragment}) {
        if (*offset != kNone) *offset = *offset - oldStart + prefix.size();
    }
}

URI URI::normalized() const {
    return normalized(false);
}

bool URI::isNormalized() const {
    const Impl& d = *m_impl;
    if (d.form != Impl::Form::kUnknown) return d.form == Impl::Form::kNormal;
    const std::string_view text = d.text;
    const TargetScan seen = scanTarget(text, 0);
    if (seen.escape) return false;
    const size_t authorityEnd = endOr(d.pathStart, text.size());
    const size_t hostStart = d.at != kNone ? d.at + 1 : d.start;
    const size_t hostEnd = d.portColon != kNone ? d.portColon : authorityEnd;
    if (hasUpperCase(text.substr(0, d.start)) ||
        hasUpperCase(text.substr(hostStart, hostEnd - hostStart)))
        return false;
    if (d.pathStart == kNone || !seen.slashDot) return true;
    return !hasDotSegment(text.substr(d.pathStart, d.pathEnd() - d.pathStart));
}

const URI& URI::normalized(std::optional<URI>& storage) const {
    if (isNormalized()) return *this;
    storage = normalized(false);
    return *storage;
}

URI URI::normalized(bool decodeSeparators) const {
    namespace N = URINormalization;
    const Impl& d = *m_impl;
    const std::string_view text = d.text;
    const size_t authorityEnd = endOr(d.pathStart, text.size());
    const size_t hostStart = d.at != kNone ? d.at + 1 : d.start;
    const size_t hostEnd = d.portColon != kNone ? d.portColon : authorityEnd;
    const size_t pathEnd = d.pathStart != kNone ? d.pathEnd() : authorityEnd;

    URI result;
    std::string out;
    out.reserve(text.size());
    out += N::lowerCase(text.substr(0, d.start));
    out += N::normalizePercentEncoding(text.substr(d.start, hostStart - d.start));
    out += N::normalizeHost(text.substr(hostStart, hostEnd - hostStart));
    out += text.substr(hostEnd, authorityEnd - hostEnd);
    const std::string path =
        N::normalizePercentEncoding(text.substr(authorityEnd, pathEnd - authorityEnd));
    out += N::removeDotSegments(decodeSeparators ? N::decodeSeparators(path) : path);
    out += N::normalizePercentEncoding(text.substr(pathEnd));
    result.m_impl->text.assign(out);
    // Escapes of unreserved characters never decode to a delimiter: the parts stay
    // where they were, and the scheme ends where it ended.
    result.m_impl->parseFrom(d.start);
    return result;
}

std::optional<URI> URI::withSeparatorsDecoded() const {
    namespace N = URINormalization;
    const Impl& d = *m_impl;
    if (d.pathStart == kNone) return std::nullopt;
    const std::string_view path =
        std::string_view(d.text).substr(d.pathStart, d.pathEnd() - d.pathStart);
    if (path.find('%') == std::string_view::npos ||
        !N::hasEncodedSeparator(N::normalizePercentEncoding(path)))
        return std::nullopt;
    return normalized(true);
}

}  // namespace QOV
