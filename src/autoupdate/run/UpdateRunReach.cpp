/*
 * Resolves a host name and puts each IPv4 or IPv6 address in turn to the kernel over a fresh
 * netlink socket, stopping at the first with a usable route. Parsed replies reach a callback that
 * sets a flag owned by the lookup. Failures to resolve, open, send or receive give the same false
 * as a missing route, so callers cannot tell them apart.
 */
#include "autoupdate/run/UpdateRunReach.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace autoupdate {

namespace {

struct SocketCloser {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Only sets the flag, so a later message cannot undo a route already found. Error replies do not
// come here: mnl_cb_run turns them into a negative result.
int onRoute(const nlmsghdr* nlh, void* data) {
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (nlh->nlmsg_type == RTM_NEWROUTE &&
        (rtm->rtm_type == RTN_UNICAST || rtm->rtm_type == RTN_LOCAL))
        *static_cast<bool*>(data) = true;
    return MNL_CB_OK;
}

// Asks the kernel for the route it would take to `address` (one lookup, no dump).
bool routeTo(int family, const void* address, size_t length) {
    std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    // mnl_cb_run checks replies against this number and the socket's port id, and fails on a
    // mismatch.
    auto seq = static_cast<unsigned>(time(nullptr));
    nlh->nlmsg_seq = seq;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    // In bits, for one whole address: 4 bytes give 32, 16 give 128.
    rtm->rtm_dst_len = static_cast<unsigned char>(length * 8);
    mnl_attr_put(nlh, RTA_DST, length, address);
    if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return false;
    bool found = false;
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, mnl_socket_get_portid(nl.get()),
                           onRoute, &found);
        // An error reply (no route) ends the run with a failure; one route ends it too.
        if (r <= MNL_CB_STOP || found) return found;
    }
}

}  // namespace

bool hostReachable(const std::string& host) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type, getaddrinfo does not repeat each address for stream, datagram and raw.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return false;
    // Owned only after success, so a failed lookup frees nothing.
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (routeTo(AF_INET, &in->sin_addr, sizeof in->sin_addr)) return true;
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (routeTo(AF_INET6, &in6->sin6_addr, sizeof in6->sin6_addr)) return true;
        }
    }
    return false;
}

}  // namespace autoupdate
