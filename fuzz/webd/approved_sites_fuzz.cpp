// The web-protection daemon's approved sites, from the settings server's answer to
// the address tests. The input's lines are the entries of "WebProtectionApprovedSites"
// (a line starting with '#' stands for a value that is not text), sent as the
// settings server's reply to arrayForKey: and read back as the daemon's settings
// client reads it; lines starting with '@' are addresses checked against them
// (URLs or dotted IPv4 texts); the raw input is also taken as a socket address.
//
// Besides "no crash", each answer is checked against an independent reckoning:
// - the trusted list holds the entries the range reader accepts, in their order,
//   each at the address inet_aton gives, and its range holds its own address and
//   every address that differs only past the prefix, but none that differs inside;
// - an entry covers an address exactly when it is the URL's host (ignoring case),
//   a dot-suffix of it (with case), or a range that holds the dotted address;
// - the private ranges are the four the daemon names;
// - a socket address's text reads back as the same address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/BusMessages.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "webd/daemon/QOVSurfgardDaemon.h"
#include "webd/relay/SocketAddressData.h"
#include "webd/sites/ApprovedSites.h"
#include "webd/sites/WebProtectionSettings.h"
#include "webengine/uri/URI.h"

using foundation::Array;
using foundation::Value;

namespace {

constexpr size_t kMaxLines = 24;

struct Lines {
    Array reply;  // the entries as the settings server sends them
    std::vector<std::string> addresses;
};

Lines split(std::string_view text) {
    Lines out;
    size_t count = 0;
    while (!text.empty() && count++ < kMaxLines) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line[0] == '@')
            out.addresses.emplace_back(line.substr(1));
        else if (!line.empty() && line[0] == '#')
            out.reply.emplace_back(static_cast<int64_t>(line.size()));
        else
            out.reply.emplace_back(fuzz::busText(line));
    }
    return out;
}

// The approved sites as the daemon takes them from the settings server's answer.
std::vector<std::string> sitesFromServer(const Array& entries) {
    auto reply = fuzz::newReply(fuzz::kServiceName);
    if (foundation::dobj::appendToken(reply.get(), fuzz::kServiceToken) < 0 ||
        foundation::dobj::appendVariant(reply.get(), Value(entries)) < 0 ||
        !fuzz::seal(reply.get()))
        abort();
    const auto* selector = korGlobalSettingsProtocol().find("arrayForKey:");
    if (!selector) abort();
    Value answer = foundation::dobj::ConnectionProbe::finish(fuzz::serviceConnection(), *selector,
                                                             reply.get());
    if (!answer.isArray() || answer.asArray().size() != entries.size()) abort();
    return webd::approvedSitesFrom(answer);
}

std::string dotted(uint32_t networkOrder) {
    in_addr a{networkOrder};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

void checkTrusted(const std::vector<std::string>& sites) {
    auto trusted = webd::QOVSurfgardDaemon::trustedAddressesForSites(sites);
    size_t next = 0;
    for (const auto& site : sites) {
        uint32_t address = 0, prefix = 0;
        if (!webd::componentsForIPv4Range(site, &address, &prefix)) continue;
        if (next >= trusted.size() || trusted[next].address != address ||
            trusted[next].prefix != prefix || prefix > 32)
            abort();
        ++next;
        in_addr parsed{};
        std::string first = site.substr(0, site.find('/'));
        if (!inet_aton(first.c_str(), &parsed) || parsed.s_addr != address) abort();
        uint32_t host = ntohl(address);
        if (!webd::isInSubnetRange(dotted(address), site)) abort();
        for (uint32_t bit = 0; bit < 32; ++bit) {
            std::string other = dotted(htonl(host ^ (0x80000000u >> bit)));
            if (webd::isInSubnetRange(other, site) != (bit >= prefix)) {
                std::fprintf(stderr, "range %s and %s disagree at bit %u\n", site.c_str(),
                             other.c_str(), bit);
                abort();
            }
        }
    }
    if (next != trusted.size()) abort();
}

bool endsWithIgnoringCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           strncasecmp(text.data() + text.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool covers(const std::string& entry, const std::string& address) {
    if (address.find("://") != std::string::npos) {
        std::string host = QOV::URI(address).host();
        // The whole host without regard to case; a base domain with case.
        if (!host.empty() && ((host.size() == entry.size() && endsWithIgnoringCase(host, entry)) ||
                              host.ends_with("." + entry)))
            return true;
    }
    in_addr a{};
    uint32_t network = 0, prefix = 0;
    if (!inet_aton(address.c_str(), &a) || !webd::componentsForIPv4Range(entry, &network, &prefix))
        return false;
    uint64_t mask = prefix == 0 ? 0 : (~uint64_t{0} << (32 - prefix)) & 0xFFFFFFFFu;
    return ((ntohl(a.s_addr) ^ ntohl(network)) & mask) == 0;
}

void checkAddress(const std::vector<std::string>& sites, const std::string& address) {
    for (const auto& site : sites)
        if (webd::isNetworkEquivalentTo(site, address) != covers(site, address)) {
            std::fprintf(stderr, "entry \"%s\" and address \"%s\" misjudged\n", site.c_str(),
                         address.c_str());
            abort();
        }
    bool inPrivate = false;
    for (const char* range : {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"})
        inPrivate |= webd::isInSubnetRange(address, range);
    if (webd::isPrivateIPv4Address(address) != inPrivate) abort();
}

void checkSocketAddress(const uint8_t* data, size_t size) {
    auto text = webd::addressStringForConnectionAddressData(data, size);
    if (!text) return;
    sa_family_t family;
    memcpy(&family, data, sizeof family);
    unsigned char back[sizeof(in6_addr)];
    size_t offset =
        family == AF_INET ? offsetof(sockaddr_in, sin_addr) : offsetof(sockaddr_in6, sin6_addr);
    size_t length = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    if (inet_pton(family, text->c_str(), back) != 1 || memcmp(back, data + offset, length) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkSocketAddress(data, size);
    Lines lines = split(text);
    std::vector<std::string> sites = sitesFromServer(lines.reply);
    checkTrusted(sites);
    for (const auto& address : lines.addresses) checkAddress(sites, address);
    return 0;
}
