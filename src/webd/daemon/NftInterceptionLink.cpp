/*
 * Steers redirection by composing nftables command text and running each batch through one
 * libnftables context. A successful attach builds the table with an empty divert chain and trusted
 * set; setRedirectPort and setTrustedAddresses then flush and refill just their own part, and
 * refuse while nothing is attached. originalDestination asks the accepted socket alone and does
 * not use the context.
 */
#include "webd/daemon/NftInterceptionLink.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <nftables/libnftables.h>

#include <cstdio>
#include <cstring>

namespace webd {

namespace {

std::string table() {
    return std::string("ip ") + NftInterceptionLink::kTableName;
}

std::string rangeText(const NKETrustedAddress& entry) {
    uint32_t prefix = entry.prefix > 32 ? 32 : entry.prefix;
    uint32_t mask = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix));
    in_addr network{entry.address & mask};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &network, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

NftInterceptionLink::NftInterceptionLink(uint32_t mark) : mark_(mark) {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_) {
        // Without buffering the library would write to the standard streams; run() takes its error
        // text from this buffer.
        nft_ctx_buffer_output(ctx_);
        nft_ctx_buffer_error(ctx_);
    }
}

NftInterceptionLink::~NftInterceptionLink() {
    if (ctx_) nft_ctx_free(ctx_);
}

bool NftInterceptionLink::run(const std::string& commands) {
    if (!ctx_) {
        lastError_ = "no nftables context";
        return false;
    }
    int rc = nft_run_cmd_from_buffer(ctx_, commands.c_str());
    const char* err = nft_ctx_get_error_buffer(ctx_);
    // Copied because the buffer belongs to the context, and replaced on each run, so the text
    // concerns the latest batch only.
    lastError_ = err ? err : "";
    return rc == 0;
}

InterceptionLink::Attach NftInterceptionLink::attach() {
    if (!ctx_) return Attach::ServiceMissing;
    // Listing answers only where nf_tables can be used at all.
    if (!run("list tables ip")) return Attach::ServiceMissing;
    char markText[16];
    snprintf(markText, sizeof markText, "0x%08x", mark_);
    // Adding an existing table of ours is a no-op, so the delete that follows always
    // has a table to remove and a repeated attach starts from a clean table. A table
    // owned by another process refuses the whole batch.
    std::string t = table();
    // Rule order matters: the returns must precede the jump, and the mark's return keeps the
    // daemon's own connections from being redirected back to it.
    std::string batch = "add table " + t + " { flags owner; }\n" + "delete table " + t + "\n" +
                        "add table " + t + " { flags owner; }\n" + "add set " + t +
                        " trusted { type ipv4_addr; flags interval; auto-merge; }\n" +
                        "add chain " + t + " divert\n" + "add chain " + t +
                        " output { type nat hook output priority -100; policy accept; }\n" +
                        "add rule " + t + " output meta mark " + markText + " return\n" +
                        "add rule " + t + " output ip daddr 127.0.0.0/8 return\n" + "add rule " +
                        t + " output ip daddr @trusted return\n" + "add rule " + t +
                        " output jump divert\n";
    if (!run(batch)) return Attach::ConfigureFailed;
    // The new table is empty, so after a repeated attach the port and the trusted list must be set
    // again.
    attached_ = true;
    return Attach::Configured;
}

bool NftInterceptionLink::load() {
    // Nothing is loaded here: the kernel brings nf_tables in on first use, so "loading"
    // succeeds exactly when it can be used now.
    return ctx_ && run("list tables ip");
}

bool NftInterceptionLink::setRedirectPort(uint16_t port) {
    if (!attached_) return false;
    // Flush and new rule share one batch, which the kernel applies as a whole, so no connection
    // meets a half-changed chain. Port 0 sends the flush alone.
    std::string batch = "flush chain " + table() + " divert\n";
    if (port != 0)
        batch += "add rule " + table() +
                 " divert meta l4proto tcp redirect to :" + std::to_string(port) + "\n";
    return run(batch);
}

bool NftInterceptionLink::setTrustedAddresses(const std::vector<NKETrustedAddress>& list) {
    if (!attached_) return false;
    std::string batch = "flush set " + table() + " trusted\n";
    // An empty list sends only the flush, which leaves no trusted range.
    if (!list.empty()) {
        batch += "add element " + table() + " trusted { ";
        for (size_t i = 0; i < list.size(); ++i) batch += (i ? ", " : "") + rangeText(list[i]);
        batch += " }\n";
    }
    return run(batch);
}

std::optional<OriginalDestination> NftInterceptionLink::originalDestination(int acceptedFd) {
    OriginalDestination d;
    // The kernel reads this as the room available and refuses less than a sockaddr_in.
    d.length = sizeof(sockaddr_in);
    if (getsockopt(acceptedFd, SOL_IP, SO_ORIGINAL_DST, &d.address, &d.length) != 0)
        return std::nullopt;
    // A shorter record would not even hold the address family that callers go by.
    if (d.length < sizeof(sa_family_t)) return std::nullopt;
    return d;
}

void NftInterceptionLink::detach() {
    if (!attached_) return;
    run("delete table " + table() + "\n");
    attached_ = false;
}

}  // namespace webd
