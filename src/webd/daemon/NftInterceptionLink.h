// The interception link on nftables: a table of the daemon's own, "ip zelmor_webd",
// made with the owner flag through one libnftables context kept for the link's life,
// so that the kernel drops the table when the daemon's netlink socket closes, however
// the daemon ends. The output nat chain returns for the daemon's mark, for loopback and
// for the trusted set, then jumps to a chain, "divert", that holds the redirect rule alone, so
// that a new port replaces one rule in one batch.
//
// The destination of an accepted connection is the connection-tracking entry's
// original destination (SO_ORIGINAL_DST).
//
// Main run loop only; needs CAP_NET_ADMIN.
#pragma once

#include <string>

#include "webd/daemon/InterceptionLink.h"

struct nft_ctx;

namespace webd {

class NftInterceptionLink : public InterceptionLink {
  public:
    static constexpr const char* kTableName = "zelmor_webd";

    // `mark`: the mark the daemon's own outgoing sockets carry.
    explicit NftInterceptionLink(uint32_t mark);
    ~NftInterceptionLink() override;
    NftInterceptionLink(const NftInterceptionLink&) = delete;
    NftInterceptionLink& operator=(const NftInterceptionLink&) = delete;

    Attach attach() override;
    bool load() override;
    bool setRedirectPort(uint16_t port) override;
    bool setTrustedAddresses(const std::vector<NKETrustedAddress>& list) override;
    std::optional<OriginalDestination> originalDestination(int acceptedFd) override;
    void detach() override;

    // The last error text of libnftables, for logs and tests.
    const std::string& lastError() const { return lastError_; }

  private:
    bool run(const std::string& commands);

    nft_ctx* ctx_ = nullptr;
    uint32_t mark_;
    bool attached_ = false;
    std::string lastError_;
};

}  // namespace webd
