/*
 * Finds out whether a default route exists by dumping the kernel's IPv4 routes, and separately
 * listens for route and address notices. The two share no state: the query opens its own socket on
 * each call and blocks until the dump ends, while the watch keeps one non-blocking socket on the
 * loop. A notice only says that something changed; the state itself comes from the query.
 */
#include "autoupdate/daemon/NetworkWatch.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <vector>

namespace autoupdate {

namespace {

struct RouteScan {
    bool defaultRoute = false;
};

// The route's table: RTA_TABLE, when given, holds tables beyond 255.
int onAttribute(const nlattr* attr, void* data) {
    if (mnl_attr_get_type(attr) == RTA_TABLE && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
        *static_cast<uint32_t*>(data) = mnl_attr_get_u32(attr);
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
    auto* scan = static_cast<RouteScan*>(data);
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST)
        return MNL_CB_OK;
    // The header's table field is one byte wide, so it serves as the starting value and the
    // attribute, if present, replaces it.
    uint32_t table = rtm->rtm_table;
    mnl_attr_parse(nlh, sizeof(*rtm), onAttribute, &table);
    if (table == RT_TABLE_MAIN) scan->defaultRoute = true;
    // Goes on even after a match, so that the dump is read to its end and MNL_CB_STOP in the
    // caller can only mean that the end was reached.
    return MNL_CB_OK;
}

struct SocketCloser {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

}  // namespace

bool ipv4NetworkUp() {
    std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    // The request is built in the buffer that later receives the replies, so nlh and rtm must not
    // be used once receiving starts.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto seq = static_cast<unsigned>(time(nullptr));
    nlh->nlmsg_seq = seq;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return false;
    unsigned portid = mnl_socket_get_portid(nl.get());
    RouteScan scan;
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // MNL_CB_OK means more of the dump is to come, so the loop reads again; the sequence
        // number and port id make libmnl refuse replies to another request.
        int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, onRoute, &scan);
        if (r == MNL_CB_STOP) break;
        if (r < 0) return false;
    }
    return scan.defaultRoute;
}

NetworkWatch::NetworkWatch(foundation::RunLoop& loop, std::function<void()> changed)
    : loop_(loop), changed_(std::move(changed)) {}

bool NetworkWatch::start() {
    // Must be non-blocking: the drain loop below ends only when recv finds nothing left, and would
    // otherwise hang the run loop.
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd_) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    source_ = loop_.addIo(fd_.get(), EPOLLIN, [this](uint32_t) {
        // Drain the batch; the contents do not matter, only that something changed.
        char buf[8192];
        bool any = false;
        for (;;) {
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // An overrun loses notices, but a change happened all the same.
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            break;
        }
        if (any) changed_();
    });
    return static_cast<bool>(source_);
}

}  // namespace autoupdate
