// URI offsets, scheme replacement and the URI an exchange is looked up under.
#include <gtest/gtest.h>

#include <string>

#include "webengine/BusinessLogicHelper.h"
#include "webengine/http/HTTPTransaction.h"
#include "webengine/uri/URI.h"
#include "webengine/uri/URINormalization.h"

using namespace QOV;

namespace {

struct UriParts {
    std::string text;
    std::string scheme, userName, password, host;
    uint16_t port;  // port(80)
    std::string path, query, fragment, authority, uri;
};

TEST(URI, OffsetsTable) {
    // "h:443" is a host with a port, while "ttp:rest" has a scheme. The port 70000 comes back in
    // sixteen bits: 70000 - 65536 = 4464. A '?' after '#' belongs to the fragment, and "://"
    // inside a query starts no scheme. As the first row shows, uri() leaves out the port and the
    // query but keeps the user part.
    const UriParts cases[] = {
        {"http://user:pw@h:8080/a/b?q=1#f", "http://", "user", "pw", "h", 8080, "a/b", "q=1", "f",
         "user:pw@h:8080", "http://user:pw@h/a/b"},
        {"h:443", "", "", "", "h", 443, "", "", "", "h:443", "h"},
        {"example.com/x/y", "", "", "", "example.com", 80, "x/y", "", "", "example.com",
         "example.com/x/y"},
        {"foo://bar/baz", "foo://", "", "", "bar", 80, "baz", "", "", "bar", "foo://bar/baz"},
        {"ttp:rest", "ttp:", "", "", "rest", 80, "", "", "", "rest", "ttp:rest"},
        {"http://h:70000/", "http://", "", "", "h", 4464, "", "", "", "h:70000", "http://h/"},
        {"http://u@h/p#frag?x", "http://", "u", "", "h", 80, "p", "", "frag?x", "u@h",
         "http://u@h/p#frag?x"},
        {"http://[2001:db8::1]:8080/a", "http://", "", "", "[2001:db8::1]", 8080, "a", "", "",
         "[2001:db8::1]:8080", "http://[2001:db8::1]/a"},
        {"/r?u=http://x", "", "", "", "", 80, "r", "u=http://x", "", "", ""},
    };
    for (const UriParts& c : cases) {
        URI u(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(u.fullUri(), c.text);
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.userName(), c.userName);
        EXPECT_EQ(u.password(), c.password);
        EXPECT_EQ(u.host(), c.host);
        // The argument is the answer for a text that names no port, so 80 in the table means that
        // none was given.
        EXPECT_EQ(u.port(80), c.port);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.fragment(), c.fragment);
        EXPECT_EQ(u.authority(), c.authority);
        if (!c.uri.empty()) {
            EXPECT_EQ(u.uri(), c.uri);
        }
    }
}

// Made from its parts, a URI reads as the same text parsed whole.
TEST(URI, FromPartsReadsAsItsText) {
    struct Parts {
        std::string scheme, authority, target;
    };
    // Some authorities hold '/', '?', '#' or '@', so that the joined text is cut elsewhere than
    // between the parts: "h/x" with "/y" has the host "h" and the path "x/y".
    const Parts cases[] = {
        {"http", "h", "/a/b?q=1#f"},
        {"https", "user:pw@h:8080", "/"},
        {"http", "[2001:db8::1]", "/a"},
        {"http", "", "/r?u=http://x"},
        {"http", "h@i:j", "/p"},
        {"http", "h/x", "/y"},
        {"http", "//h", "/"},
        {"ws", "h", "/#frag?x"},
        {"foo", "bar", "/baz"},
        {"http", "www.example.test", "/static/app/000001/bundle.js?v=3#top"},
        {"http", "h?x#y", "/p?q#f"},
        {"http", "h", "/a/../b?x=/./y"},
        {"http", "h", "/a?x=/./y"},
        {"http", "h", "/%41"},
        {"http", "H", "/p"},
        {"HTTP", "h", "/p"},
        {"http", "h", ""},
        {"http", "h", "*"},
    };
    for (const Parts& c : cases) {
        const std::string text = c.scheme + "://" + c.authority + c.target;
        SCOPED_TRACE(text);
        const URI parts(c.scheme, c.authority, c.target);
        // The text parsed whole is the reference, so this table needs no expected values;
        // OffsetsTable pins what that constructor reads.
        const URI whole(text);
        EXPECT_EQ(parts.fullUri(), text);
        EXPECT_EQ(parts.scheme(), whole.scheme());
        EXPECT_EQ(parts.authority(), whole.authority());
        EXPECT_EQ(parts.userName(), whole.userName());
        EXPECT_EQ(parts.password(), whole.password());
        EXPECT_EQ(parts.host(), whole.host());
        EXPECT_EQ(parts.port(80), whole.port(80));
        EXPECT_EQ(parts.path(), whole.path());
        EXPECT_EQ(parts.query(), whole.query());
        EXPECT_EQ(parts.fragment(), whole.fragment());
        EXPECT_EQ(parts.uri(), whole.uri());
        EXPECT_EQ(parts.isNormalized(), whole.isNormalized());
    }
}

TEST(URI, SetSchemeMovesEveryOffset) {
    URI u("h:443/p?q");
    u.setScheme("https");
    EXPECT_EQ(u.fullUri(), "https://h:443/p?q");
    EXPECT_EQ(u.host(), "h");
    EXPECT_EQ(u.port(0), 443);
    EXPECT_EQ(u.query(), "q");
    // The argument counts only up to its colon, and "://" is added to a name with or without one.
    u.setScheme("ftp:ignored");
    EXPECT_EQ(u.fullUri(), "ftp://h:443/p?q");
    EXPECT_EQ(u.path(), "p");
    u.setScheme("");
    EXPECT_EQ(u.fullUri(), "h:443/p?q");
    EXPECT_EQ(u.scheme(), "");
}

TEST(URI, FromAddressAndPath) {
    // One slash stands between address and path whether or not the path brings its own; an empty
    // path gets none.
    EXPECT_EQ(URI(Address("10.0.0.1"), "x").fullUri(), "10.0.0.1/x");
    EXPECT_EQ(URI(Address("10.0.0.1"), "/x").fullUri(), "10.0.0.1/x");
    EXPECT_EQ(URI(Address("10.0.0.1"), "").fullUri(), "10.0.0.1");
    EXPECT_TRUE(URI("a") == URI("a"));
    EXPECT_TRUE(URI("a") != URI(""));
}

// The URL a lookup names is the one a server acts on; where the path holds encoded
// separators, the reading of a server that decodes them is a second URL.
TEST(URI, NormalizedAsAServerReadsIt) {
    // An escaped letter is decoded (%62 is 'b'), but an encoded separator stays encoded, as
    // decoding it would change the segments. In "/blocked%2fx/../page.html" the ".." drops the
    // whole segment "blocked%2fx" and leaves "/page.html"; with the separator decoded first it
    // drops only "x".
    struct Case {
        std::string text, normalized;
        std::string decoded;  // empty: no second reading
    } cases[] = {
        {"http://h/%62locked/page.html", "http://h/blocked/page.html", ""},
        {"http://h/blocked%2Fpage.html", "http://h/blocked%2Fpage.html",
         "http://h/blocked/page.html"},
        {"http://h/blocked%2fpage.html", "http://h/blocked%2Fpage.html",
         "http://h/blocked/page.html"},
        {"http://h/blocked%5cpage.html", "http://h/blocked%5Cpage.html",
         "http://h/blocked/page.html"},
        {"http://h/x/%2E%2e/blocked/page.html", "http://h/blocked/page.html", ""},
        {"http://h/x%2F..%2Fblocked/page.html", "http://h/x%2F..%2Fblocked/page.html",
         "http://h/blocked/page.html"},
        // Such a server resolves the dots of the decoded path: "x" is what ".." drops.
        {"http://h/blocked%2fx/../page.html", "http://h/page.html", "http://h/blocked/page.html"},
        {"http://h/a%2Fb?c%2Fd/../e", "http://h/a%2Fb?c%2Fd/../e", "http://h/a/b?c%2Fd/../e"},
        {"HTTP://Ex%41mple.COM/A%3fB?q=%7e%2a#F%2e", "http://example.com/A%3FB?q=~%2A#F.", ""},
        {"http://User:P%41ss@H:8080/p", "http://User:PAss@h:8080/p", ""},
        // A host's letters in lower case, decoded ones too; its escapes' hex in upper case.
        {"http://H%2fX%41/p", "http://h%2Fxa/p", ""},
        {"http://[2001:DB8::1]:8080/a/./b", "http://[2001:db8::1]:8080/a/b", ""},
        {"http://h/a/b/c/./../../g", "http://h/a/g", ""},
        {"http://h/../../x", "http://h/x", ""},
        {"http://h/a/..", "http://h/", ""},
        // Kept as they stand: malformed escapes, doubled slashes, a query's dots,
        // control bytes, a URL without a path.
        {"http://h/%zz%4", "http://h/%zz%4", ""},
        {"http://h//blocked//page.html", "http://h//blocked//page.html", ""},
        {"http://h/a?x=/../b", "http://h/a?x=/../b", ""},
        {"http://h\x1b.example/p", "http://h\x1b.example/p", ""},
        {"https://h.example:443", "https://h.example:443", ""},
        {"/r?u=http://x", "/r?u=http://x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const URI normalized = URI(c.text).normalized();
        EXPECT_EQ(normalized.fullUri(), c.normalized);
        // Host and path are compared with a fresh parse of the expected text, so an offset left
        // over from before the rewrite shows even where the text is right.
        EXPECT_EQ(normalized.host(), URI(c.normalized).host());
        EXPECT_EQ(normalized.path(), URI(c.normalized).path());
        std::optional<URI> decoded = URI(c.text).withSeparatorsDecoded();
        EXPECT_EQ(decoded ? decoded->fullUri() : "", c.decoded);
        // Told normalised only where normalising changes nothing.
        if (URI(c.text).isNormalized()) {
            // Checked one way only: a text that equals its normal form may still be told not
            // normalised without failing here.
            EXPECT_EQ(c.text, c.normalized);
        }
        std::optional<URI> storage;
        // Where nothing needs changing, the result refers to the URI it was called on. Here that
        // is a temporary which dies with this statement, so the result is read at once and not
        // kept.
        EXPECT_EQ(URI(c.text).normalized(storage).fullUri(), c.normalized);
    }
}

// The common URL is looked up as it stands: no copy is made of it. Anything that
// normalising would change is not told normalised.
TEST(URI, CommonURLsAreLookedUpWithoutACopy) {
    // The dots in ".g", "..g" and "g.." are part of names, not dot segments. Dots in a query or
    // fragment, capitals in the user part and a written port leave a URL as it stands; a capital
    // in scheme or host does not, nor does an escape in path or query, as the rows with "%7e" and
    // "%20" show.
    const std::pair<const char*, bool> cases[] = {
        {"http://www.example.test/static/app/000001/bundle.js?v=3", true},
        {"https://h.example:443", true},
        {"http://h/b/c/g.", true},
        {"http://h/b/c/.g/..g/g..", true},
        {"http://h/a?x=/../b#/./c", true},
        {"http://User:Pw@h/p", true},
        {"/r?u=http://x", true},
        {"http://h/a/./b", false},
        {"http://h/a/../b", false},
        {"http://h/a/..", false},
        {"http://h/.", false},
        {"http://h/%7e", false},
        {"http://h/p?q=%20", false},
        {"http://H/p", false},
        {"HTTP://h/p", false},
        {"http://user@Www.h:80/p", false},
    };
    for (const auto& [text, asItStands] : cases) {
        SCOPED_TRACE(text);
        const URI uri(text);
        EXPECT_EQ(uri.isNormalized(), asItStands);
        // Declared ahead of the reference, since a copy, where one is made, has to live as long as
        // lookedUp is used.
        std::optional<URI> storage;
        const URI& lookedUp = uri.normalized(storage);
        // Addresses are compared because equal text would not tell whether a copy was made.
        EXPECT_EQ(&lookedUp == &uri, asItStands);
        EXPECT_EQ(lookedUp.fullUri(), uri.normalized().fullUri());
    }
}

// The text is read sixteen bytes at a step: an escape or a dot segment is seen
// wherever it lies, across a step's edge and in the last, partial step too.
TEST(URI, NormalFormIsToldAtEveryOffset) {
    for (size_t pad = 0; pad < 40; ++pad) {
        // "/.." and "/." are dot segments at the end of the text and before '/', '?' or '#' alike,
        // so they are joined with each of the endings. "/a.b" and "/x" are the counterparts that
        // must stay normal, even before "?q=/./#f", whose dots lie in the query.
        for (const char* part : {"/./x", "/..", "/.", "/%7e", "/a.b", "/x"}) {
            for (const char* after : {"", "/and-a-path-that-goes-on", "?q=/./#f", "#f?q"}) {
                const std::string target =
                    std::string("/").append(pad, 'a').append(part).append(after);
                const URI uri("http://h" + target);
                SCOPED_TRACE(uri.fullUri());
                EXPECT_EQ(uri.isNormalized(), uri.normalized().fullUri() == uri.fullUri());
                // Made from its parts, the same URL is read in one pass.
                const URI parts("http", "h", target);
                EXPECT_EQ(parts.isNormalized(), uri.isNormalized());
                EXPECT_EQ(parts.path(), uri.path());
                EXPECT_EQ(parts.query(), uri.query());
                EXPECT_EQ(parts.fragment(), uri.fragment());
            }
        }
    }
}

// The dot-segment outcomes of RFC 3986's reference-resolution examples (section 5.4),
// as the merged paths they come from.
TEST(URI, DotSegmentsAsTheResolutionExamplesHaveThem) {
    // A ".." takes away the segment before it and is itself dropped when none is left: in
    // "/b/c/../../../g" the first removes "c", the second "b", the third finds nothing, and "/g"
    // remains. A final "." leaves its slash, as in "/b/c/g/", and a path without a leading slash
    // gains none.
    const std::pair<const char*, const char*> cases[] = {
        {"/b/c/./g", "/b/c/g"},       {"/b/c/../g", "/b/g"},           {"/b/c/../../g", "/g"},
        {"/b/c/../../../g", "/g"},    {"/b/c/g.", "/b/c/g."},          {"/b/c/.g", "/b/c/.g"},
        {"/b/c/g..", "/b/c/g.."},     {"/b/c/..g", "/b/c/..g"},        {"/b/c/./../g", "/b/g"},
        {"/b/c/./g/.", "/b/c/g/"},    {"/b/c/g/./h", "/b/c/g/h"},      {"/b/c/g/../h", "/b/c/h"},
        {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"", ""},
    };
    for (const auto& [path, resolved] : cases)
        EXPECT_EQ(URINormalization::removeDotSegments(path), resolved) << path;
}

struct UriForm {
    std::string request;
    std::string uri;
    std::string host;
};

TEST(HTTPTransaction, GetUriForms) {
    // The port in Host is left out, but CONNECT keeps its port and gets https. An absolute target
    // wins over Host, and without a Host the address set below stands in. OPTIONS gives "/" for
    // "*" and "/anything" alike, and "://" in a query does not make a target absolute.
    const UriForm cases[] = {
        {"GET /a?b HTTP/1.1\r\nHost: example:8080\r\n\r\n", "http://example/a?b", "example"},
        {"GET /a?b HTTP/1.1\r\n\r\n", "http://10.0.0.1/a?b", "10.0.0.1"},
        {"CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n", "https://host:443", "host"},
        {"GET http://h/x HTTP/1.1\r\nHost: other\r\n\r\n", "http://h/x", "h"},
        {"OPTIONS /anything HTTP/1.1\r\nHost: example\r\n\r\n", "http://example/", "example"},
        {"OPTIONS * HTTP/1.1\r\nHost: example\r\n\r\n", "http://example/", "example"},
        {"GET /a HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", "http://[2001:db8::1]/a",
         "[2001:db8::1]"},
        {"GET /a HTTP/1.1\r\nHost: [::1]\r\n\r\n", "http://[::1]/a", "[::1]"},
        {"GET /r?u=http://x HTTP/1.1\r\nHost: example\r\n\r\n", "http://example/r?u=http://x",
         "example"},
        {"GET /go?to=ftp://evil/ HTTP/1.1\r\nHost: shop\r\n\r\n", "http://shop/go?to=ftp://evil/",
         "shop"},
    };
    for (const UriForm& c : cases) {
        SCOPED_TRACE(c.request);
        BusinessLogicHelper services;
        services.setAddress("10.0.0.1");
        HTTPTransaction t(services);
        t.left().input(c.request.data(), c.request.size());
        URI u = t.getUri();
        EXPECT_EQ(u.fullUri(), c.uri);
        EXPECT_EQ(u.host(), c.host);
    }
}

}  // namespace
