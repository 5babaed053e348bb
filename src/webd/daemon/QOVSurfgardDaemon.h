// The web-protection daemon object: attaches the interception link (retrying on loop
// timers, so that SIGTERM is served in every state), follows the web-protection
// settings, listens on 127.0.0.1 for the connections the link redirects and turns
// each into a proxy that it keeps while the proxy is valid.
//
// Settings are read with asynchronous calls. A read that fails (no server, or an
// exception) keeps the current settings and interception state and is logged once
// until a read succeeds again; before the first successful read interception is off.
//
// Main run loop only. The collaborators and the loop outlive the daemon; destroying it
// stops interception (port 0, then the link is detached).
//
// Relayed connections live on relay loops (RelayLoop.h says who may call what from
// where) when the options ask for some: the daemon accepts, finds each connection's
// destination and hands it to the relay loops in turn; every
// new reading of the settings is handed to each relay loop. Without relay loops the
// proxies live on the daemon's own loop. shutdown() ends the relay loops, their
// connections released on their own threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/core/LivenessToken.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/resources/Resources.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "webd/BlockEventSink.h"
#include "webd/FilterChecks.h"
#include "webd/FilterRequestBroker.h"
#include "webd/daemon/InterceptionLink.h"
#include "webd/daemon/RelayLoop.h"
#include "webd/relay/QOVProxy.h"
#include "webd/relay/RelayLimits.h"
#include "webd/sites/WebProtectionSettings.h"

namespace webd {

struct SurfgardCollaborators {
    InterceptionLink& link;
    FilterRequestBroker& broker;
    BlockEventSink& blockEvents;
    const foundation::Resources& resources;
    // Run once, when the link is first attached: vends the block-event service.
    std::function<void()> didAttach;
};

struct SurfgardOptions {
    // Between failed loads of the link.
    std::chrono::microseconds loadRetryInterval{std::chrono::seconds(60)};
    // After a load that reported success while the link still could not be attached.
    std::chrono::microseconds reattachDelay{std::chrono::seconds(1)};
    // Failed loads between two "Unable to load" lines.
    unsigned loadFailuresPerLog = 60;
    // Pause of accepting at the descriptor limit, when not even the descriptor kept in
    // reserve could take a connection (the whole system is out of descriptors).
    std::chrono::microseconds acceptPause{std::chrono::milliseconds(100)};
    // A relay one side of which has closed is closed after this long without a byte
    // moving either way.
    std::chrono::microseconds halfOpenTimeout{kRelayHalfOpenTimeout};
    // The mark of the daemon's own outgoing sockets (0: none set).
    uint32_t socketMark = 0;
    // Threads with a loop of their own that relay the connections; 0: the daemon's
    // own loop relays them.
    unsigned relayLoops = 0;
};

class QOVSurfgardDaemon : public KORGlobalSettingsClientDelegate, public FilterChecks {
  public:
    QOVSurfgardDaemon(foundation::RunLoop& loop, SurfgardCollaborators collaborators,
                      SurfgardOptions options = {});
    ~QOVSurfgardDaemon() override;
    QOVSurfgardDaemon(const QOVSurfgardDaemon&) = delete;
    QOVSurfgardDaemon& operator=(const QOVSurfgardDaemon&) = delete;

    // Starts attaching the link; returns at once, the passes run on loop timers.
    void configure();
    bool startIntercepting();
    void stopIntercpting();
    // Port 0, then the link's rules removed. The daemon ends with this.
    void shutdown();

    // Starts a reading of the settings; false when there is no settings client.
    bool updateFilterProperties();
    void handleGlobalSettingsDidChange(const foundation::dobj::Notification& notification);
    void globalSettingsServerDidRestart(KORGlobalSettingsClient& client) override;

    bool shouldCheckReputationForAddress(const std::string& address) override;
    bool shouldScanWebContentForAddress(const std::string& address) override;

    void nkeSetRedirectPort();
    void nkeSetTrustedIPAddresses();
    // The approved sites that are IPv4 addresses or ranges, in their order.
    static std::vector<NKETrustedAddress> trustedAddressesForSites(
        const std::vector<std::string>& sites);

    // Takes an accepted connection; closes it once on every failure.
    void acceptRedirectConnection(foundation::UniqueFd fd);

    uint16_t port() const { return port_; }
    bool attached() const { return attached_; }
    bool intercepting() const { return static_cast<bool>(ipv4Socket_); }
    // Connections relayed now, on every loop.
    size_t proxyCount() const;
    size_t relayLoopCount() const { return relayLoops_.size(); }
    bool reputationLookupEnabled() const { return settings_.reputationLookupEnabled; }
    bool contentScanningEnabled() const { return settings_.contentScanningEnabled; }
    const std::vector<std::string>& allowedSites() const { return settings_.allowedSites; }
    // Readings completed (successful or not), for tests that wait for one.
    unsigned settingsReadings() const { return settingsReadings_; }
    bool readingUnderWay() const { return readingUnderWay_; }

  private:
    void attachPass();
    void didAttach();
    void readSettings();
    void settingsRead(std::optional<FilterSettings> settings);
    void acceptReady();
    // Listens for new connections unless the broker is saturated or accepting pauses.
    void updateAccepting();
    enum class Refusal { Refused, NoneWaiting, Failed };
    // At the descriptor limit (accept failed with limitError): takes the next waiting
    // connection with the room the reserve descriptor leaves and resets it.
    Refusal refuseAtLimit(int limitError);
    // Opens whichever reserve descriptors are not open.
    void openReserve();
    void proxyBecameInvalid(QOVProxy& proxy);
    QOVProxyOptions proxyOptions() const;

    foundation::RunLoop& loop_;
    SurfgardCollaborators collaborators_;
    SurfgardOptions options_;

    bool attached_ = false;
    bool configuredOnce_ = false;
    unsigned failedLoads_ = 0;
    foundation::EventSource attachTimer_;

    uint16_t port_ = 0;
    foundation::UniqueFd listenFd_;
    foundation::EventSource ipv4Socket_;
    foundation::EventSource acceptPauseTimer_;
    // Kept open while intercepting, for when every other descriptor is in use: one
    // makes room to take a connection and refuse it at once, the other to log that
    // (the journal's socket is opened on first use and kept).
    std::array<foundation::UniqueFd, 2> reserveFds_;
    bool loggedDescriptorLimit_ = false;
    std::set<std::shared_ptr<QOVProxy>> proxyConnections_;
    std::vector<std::unique_ptr<RelayLoop>> relayLoops_;
    size_t nextRelayLoop_ = 0;

    FilterSettings settings_;
    std::unique_ptr<KORGlobalSettingsClient> configuration_;
    foundation::dobj::NotificationCenter::Observer settingsObserver_;
    WebProtectionSettingsReader settingsReader_;
    bool readingUnderWay_ = false;
    bool readAgain_ = false;
    bool loggedReadFailure_ = false;
    unsigned settingsReadings_ = 0;
    foundation::LivenessToken<QOVSurfgardDaemon> self_;
};

}  // namespace webd
