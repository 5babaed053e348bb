#include "webd/sites/ApprovedSites.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <optional>
#include <string_view>
#include <vector>

#include "webengine/uri/URI.h"

namespace webd {

namespace {

constexpr uint32_t kMaxPrefix = 32;

std::optional<uint32_t> parseIPv4(const std::string& text) {
    in_addr a{};
    if (inet_aton(text.c_str(), &a) == 0) return std::nullopt;
    return a.s_addr;
}

// A host exists only in a URL that names an authority ("scheme://host..."); a bare
// address or name is not a URL with a host.
std::optional<std::string> urlHost(const std::string& url) {
    if (url.find("://") == std::string::npos) return std::nullopt;
    std::string host = QOV::URI(url).host();
    if (host.empty()) return std::nullopt;
    return host;
}

std::vector<std::string_view> labels(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        out.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool componentsForIPv4Range(const std::string& text, uint32_t* address, uint32_t* prefix) {
    size_t slash = text.find('/');
    std::string first = text.substr(0, slash);
    std::string second = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    if (second.find('/') != std::string::npos) return false;
    auto parsed = parseIPv4(first);
    if (!parsed) return false;
    uint32_t bits = kMaxPrefix;
    if (!second.empty()) {
        // A mistyped prefix must not widen the range: "10.0.0.0/x" is refused rather
        // than read as /0, which would cover every address.
        if (second.size() > 2) return false;
        bits = 0;
        for (char c : second) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + static_cast<uint32_t>(c - '0');
        }
        if (bits > kMaxPrefix) return false;
    }
    if (address) *address = *parsed;
    if (prefix) *prefix = bits;
    return true;
}

bool isEqualToHostName(const std::string& entry, const std::string& url) {
    auto host = urlHost(url);
    return host && equalsIgnoringCase(entry, *host);
}

bool isBaseDomainForHost(const std::string& entry, const std::string& url) {
    auto host = urlHost(url);
    if (!host) return false;
    auto hostLabels = labels(*host);
    auto entryLabels = labels(entry);
    if (entryLabels.size() > hostLabels.size()) return false;
    size_t skip = hostLabels.size() - entryLabels.size();
    // Labels compare with case, unlike the whole-host test: an entry written in another
    // case than the URL's host covers that host alone, never its subdomains, so fewer
    // hosts go unchecked.
    for (size_t i = 0; i < entryLabels.size(); ++i)
        if (entryLabels[i] != hostLabels[skip + i]) return false;
    return true;
}

bool isInSubnetRange(const std::string& address, const std::string& range) {
    auto parsed = parseIPv4(address);
    uint32_t network, prefix;
    if (!parsed || !componentsForIPv4Range(range, &network, &prefix)) return false;
    return QOVIPv4SubnetRangeMatch(*parsed, network, prefix) == 1;
}

bool isNetworkEquivalentTo(const std::string& entry, const std::string& address) {
    return isEqualToHostName(entry, address) || isBaseDomainForHost(entry, address) ||
           isInSubnetRange(address, entry);
}

bool isApprovedSite(const std::vector<std::string>& sites, const std::string& address) {
    for (const auto& site : sites)
        if (isNetworkEquivalentTo(site, address)) return true;
    return false;
}

int QOVIPv4SubnetRangeMatch(uint32_t address, uint32_t network, uint32_t prefix) {
    if (prefix > kMaxPrefix) return 0;
    if (prefix == 0) return 1;
    uint32_t mask = prefix == kMaxPrefix ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return (ntohl(address) & mask) == (ntohl(network) & mask) ? 1 : 0;
}

}  // namespace webd
