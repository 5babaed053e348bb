/*
 * Reads a client's byte stream as a strict server would and checks that each request it would act
 * on was looked up. readStrictRequests walks the bytes with one Reader, whose position passes from
 * request line to header to body, and stops at the first thing such a server refuses, since no
 * later boundary can be relied on. Requests found before that point are kept.
 * firstRequestNotLookedUp then pairs them with the lookups in order, normalising the request side
 * through NormalUrl and comparing the lookup text as it stands.
 */
#include "replay/StrictRequests.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "replay/NormalUrl.h"

namespace replay {
namespace {

bool isToken(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The range test comes first because strchr would also find the terminating NUL of its list.
    return u > 0x20 && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the argument's storage, which must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

class Reader {
  public:
    explicit Reader(std::string_view b) : m_bytes(b) {}

    // One line without its end (CR LF or LF); false when no whole line is left
    // or it holds a bare CR.
    bool line(std::string_view& out) {
        size_t lf = m_bytes.find('\n', m_pos);
        if (lf == std::string_view::npos) return false;
        std::string_view l = m_bytes.substr(m_pos, lf - m_pos);
        m_pos = lf + 1;
        // Only the CR next to the LF is removed. One elsewhere stays in the line, and readFields
        // and readChunked look for it themselves.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        out = l;
        return true;
    }

    bool skip(size_t n) {
        // Comparing with what is left avoids the overflow that m_pos + n could have; m_pos never
        // passes the end, so the subtraction cannot wrap.
        if (m_bytes.size() - m_pos < n) return false;
        m_pos += n;
        return true;
    }

    bool atEnd() const { return m_pos >= m_bytes.size(); }
    char peek() const { return m_bytes[m_pos]; }

  private:
    std::string_view m_bytes;
    size_t m_pos = 0;
};

struct Field {
    std::string name;  // lower case
    std::string value;
};

// Succeeds only at the empty line that ends the header; bytes that run out earlier are a failure.
// It also reads the trailers of a chunked body.
bool readFields(Reader& r, std::vector<Field>& fields) {
    std::string_view l;
    while (true) {
        if (!r.line(l)) return false;
        if (l.empty()) return true;
        if (l.find('\r') != std::string_view::npos || l.find('\0') != std::string_view::npos)
            return false;
        if (l[0] == ' ' || l[0] == '\t') {
            // A folded line continues the field before it, read as one space.
            if (fields.empty()) return false;
            fields.back().value += " ";
            fields.back().value += trim(l);
            continue;
        }
        size_t colon = l.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        // A space is no token character, so "Host : a" is refused rather than read as the field
        // "host".
        for (size_t i = 0; i < colon; ++i)
            if (!isToken(l[i])) return false;
        fields.push_back({lower(l.substr(0, colon)), std::string(trim(l.substr(colon + 1)))});
    }
}

bool hexValue(char c, unsigned& v) {
    if (c >= '0' && c <= '9')
        v = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
        v = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        v = unsigned(c - 'A' + 10);
    else
        return false;
    return true;
}

bool readChunked(Reader& r) {
    std::string_view l;
    while (true) {
        if (!r.line(l) || l.find('\r') != std::string_view::npos) return false;
        size_t i = 0;
        unsigned long long size = 0;
        unsigned v = 0;
        while (i < l.size() && hexValue(l[i], v)) {
            // Checked before each digit: below 2^56, a multiplication by 16 and one more digit
            // still fit in 64 bits. "1A" gives 1, then 1 * 16 + 10 = 26.
            if (size >> 56) return false;
            size = size * 16 + v;
            ++i;
        }
        if (i == 0) return false;
        while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
        // Blanks may follow the size, and whatever stands after ";" is ignored.
        if (i < l.size() && l[i] != ';') return false;
        if (size == 0) break;
        if (!r.skip(size)) return false;
        // The line end after the chunk's data must follow at once; a longer chunk than announced
        // fails here.
        if (!r.line(l) || !l.empty()) return false;
    }
    std::vector<Field> trailers;
    return readFields(r, trailers);
}

// The body's framing; false when a strict server rejects the message.
bool readBody(Reader& r, const std::vector<Field>& fields, bool oneZero) {
    const Field* te = nullptr;
    const Field* cl = nullptr;
    for (const Field& f : fields) {
        if (f.name == "transfer-encoding") {
            // A second Transfer-Encoding is refused even when it is the same. Content-Length may
            // repeat if its text is identical, so "5" and "05" conflict.
            if (te) return false;
            te = &f;
        } else if (f.name == "content-length") {
            if (cl && cl->value != f.value) return false;
            cl = &f;
        }
    }
    // Transfer-Encoding decides when both are present, and the length is then not even parsed.
    // Only the last coding counts: "gzip, chunked" passes, "chunked, gzip" does not.
    if (te) {
        if (oneZero) return false;
        std::string codings = lower(te->value);
        size_t comma = codings.rfind(',');
        std::string_view last =
            trim(std::string_view(codings).substr(comma == std::string::npos ? 0 : comma + 1));
        if (last != "chunked") return false;
        return readChunked(r);
    }
    if (cl) {
        unsigned long long n = 0;
        if (cl->value.empty()) return false;
        for (char c : cl->value) {
            // The limit is tested before the multiplication, so n * 10 + 9 cannot overflow. A
            // sign, blank or comma inside the value is refused too.
            if (c < '0' || c > '9' || n > (~0ULL - 9) / 10) return false;
            n = n * 10 + unsigned(c - '0');
        }
        return r.skip(n);
    }
    // With neither field the request has no body, and the next one starts right here.
    return true;
}

// The URL `lookup` names as the request's, normalised, or nothing when it names another.
std::optional<NormalUrl> lookupNames(const StrictRequest& request, const std::string& lookup) {
    std::optional<NormalUrl> url;
    if (request.originForm) {
        url = NormalUrl::ofOrigin(request.host, request.resource);
    } else {
        url = NormalUrl::of(request.resource);
        const size_t schemeEnd = lookup.find("://");
        if (url->text() != lookup && schemeEnd != std::string::npos)
            url = NormalUrl::of(lookup.substr(0, schemeEnd + 3) + request.resource);
    }
    if (url->text() != lookup) url.reset();
    return url;
}

}  // namespace

std::vector<StrictRequest> readStrictRequests(std::string_view bytes, const std::string& address) {
    std::vector<StrictRequest> requests;
    Reader r(bytes);
    while (!r.atEnd()) {
        std::string_view l;
        if (!r.line(l)) break;
        if (l.empty()) continue;  // empty lines before a request are skipped
        if (isSeparator(l[0])) break;
        std::vector<std::string_view> words;
        for (size_t i = 0; i < l.size();) {
            while (i < l.size() && isSeparator(l[i])) ++i;
            size_t start = i;
            while (i < l.size() && !isSeparator(l[i])) ++i;
            if (i > start) words.push_back(l.substr(start, i - start));
        }
        // A bare "GET target" has no version and no header. Its method is compared with case,
        // while the version of a full request line is not.
        bool simple = words.size() == 2 && words[0] == "GET";
        if (!simple) {
            if (words.size() != 3) break;
            std::string version = lower(words[2]);
            if (version.size() != 8 || version.compare(0, 7, "http/1.") != 0 ||
                !std::isdigit(static_cast<unsigned char>(version[7])))
                break;
        }
        bool tokenMethod = true;
        for (char c : words[0]) tokenMethod = tokenMethod && isToken(c);
        if (!tokenMethod) break;

        StrictRequest request;
        request.method = std::string(words[0]);
        request.target = std::string(words[1]);
        std::vector<Field> fields;
        if (!simple && !readFields(r, fields)) {
            // A whole request line was read; a server acts on it only with its header.
            break;
        }
        // words[2] exists only when the request is not a bare one, so `simple` has to be tested
        // first.
        const bool oneZero = simple || lower(words[2]) == "http/1.0";
        std::string host = address;
        int hosts = 0;
        for (const Field& f : fields)
            if (f.name == "host") {
                ++hosts;
                host = f.value;
            }
        // Only a bare or HTTP/1.0 request may lack a Host; the server address then stands in for
        // it.
        if (hosts > 1 || (hosts == 0 && !oneZero)) break;
        // A list of hosts, or a host holding what ends or splits an authority: no
        // URL names that host and the target, and a strict server refuses it.
        if (host.find_first_of(",/?#@") != std::string::npos) break;
        const bool literal = !host.empty() && host[0] == '[';
        // Drops the port: "example.com:8080" becomes "example.com". In a bracketed host the colons
        // inside are not the port's, so "[a:b]:80" is cut after the bracket and leaves "[a:b]".
        size_t cut = literal ? host.find(']') : host.find(':');
        if (literal && cut != std::string::npos) ++cut;
        if (cut != std::string::npos) host.erase(cut);
        const std::string method = lower(request.method);
        // A tunnel names its host and port ("host:443"); a strict server refuses a
        // CONNECT to a path, so nothing it serves needs that request looked up.
        if (method == "connect" && request.target[0] == '/') break;
        // OPTIONS is matched as a request for "/" on its host, whatever its target; `target` keeps
        // what was sent.
        request.resource = method == "options" ? std::string("/") : request.target;
        request.originForm = request.resource[0] == '/';
        request.host = host;
        // Stored before the body is read, so a bad or incomplete body drops only the requests
        // after this one.
        requests.push_back(request);
        if (simple) break;  // the server closes after a bare request
        bool upgrade = false;
        for (const Field& f : fields) upgrade = upgrade || f.name == "upgrade";
        // After a tunnel or an upgrade the bytes that follow need not be HTTP requests, so reading
        // ends.
        if (method == "connect" || upgrade) break;
        if (!readBody(r, fields, oneZero)) break;
    }
    return requests;
}

// Returns a pointer into `requests`, valid while that vector is unchanged, or null when all were
// looked up. Lookups that match nothing are passed over, but `next` never goes back: order
// matters, and two equal requests need two lookups.
const StrictRequest* firstRequestNotLookedUp(const std::vector<StrictRequest>& requests,
                                             const std::vector<std::string>& lookups) {
    size_t next = 0;
    for (const StrictRequest& request : requests) {
        std::optional<NormalUrl> named;
        while (next < lookups.size() && !(named = lookupNames(request, lookups[next]))) ++next;
        if (!named) return &request;
        // For "/a%2F..%2Fb" the first match is that path as written; a later lookup must then name
        // "/b", which is what "/a/../b" resolves to.
        ++next;
        // A server that decodes the separators acts on another path: that is looked up too.
        if (const std::optional<std::string> decoded = named->separatorsDecoded()) {
            while (next < lookups.size() && lookups[next] != *decoded) ++next;
            if (next == lookups.size()) return &request;
            ++next;
        }
    }
    return nullptr;
}

}  // namespace replay
