/*
 * Runs as callbacks on one loop. attachPass repeats on a timer until the link is configured, and
 * the first didAttach then starts a reading of the settings. settingsRead switches interception:
 * it passes the new settings to the relay loops and the link, then opens or closes the listener.
 * While that is open, acceptReady takes connections and acceptRedirectConnection finds the
 * destination of each before a relay loop or a local proxy gets it. The link hears of ports and
 * trusted addresses only while attached_ is set.
 */
#include "webd/daemon/QOVSurfgardDaemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/log/Logger.h"
#include "webd/relay/SocketAddressData.h"
#include "webd/sites/ApprovedSites.h"

namespace webd {

namespace {

constexpr const char* kServiceMissing = "Unable to find matching service from Surfgard NKE";
constexpr const char* kOpenFailed = "Unable to open connection to Surfgard NKE";
constexpr const char* kProgramName = "ZelmorSurfgard";

void logText(int level, const std::string& text) {
    // The text goes in as an argument, so a percent sign in a site or an error message is not read
    // as a format.
    zelmor_log(nullptr, level, "%s", text.c_str());
}

// The list as the system has always written it into its start line.
std::string describe(const std::vector<std::string>& sites) {
    // The sites a and b give four lines: an opening bracket, a with a comma, b without one, and a
    // closing bracket. An empty list gives the two brackets alone.
    std::string out = "(\n";
    for (size_t i = 0; i < sites.size(); ++i)
        out += "    " + sites[i] + (i + 1 < sites.size() ? ",\n" : "\n");
    return out + ")";
}

}  // namespace

QOVSurfgardDaemon::QOVSurfgardDaemon(foundation::RunLoop& loop, SurfgardCollaborators collaborators,
                                     SurfgardOptions options)
    : loop_(loop), collaborators_(std::move(collaborators)), options_(options), self_(this) {
    for (unsigned i = 0; i < options_.relayLoops; ++i)
        relayLoops_.push_back(std::make_unique<RelayLoop>(
            loop_,
            RelayLoopCollaborators{collaborators_.broker, collaborators_.blockEvents,
                                   collaborators_.resources},
            proxyOptions()));
    // While the broker holds as many requests back as it may, new connections wait in
    // the listener's backlog: each would only add requests to hold.
    collaborators_.broker.setSaturationObserver([self = self_.watch()](bool) {
        // The flag passed in is ignored, because updateAccepting asks the broker itself. The watch
        // yields null once the daemon has ended its token.
        if (QOVSurfgardDaemon* daemon = self.get()) daemon->updateAccepting();
    });
}

void QOVSurfgardDaemon::updateAccepting() {
    // The pause timer takes precedence: a broker that becomes free during a pause must not wake
    // the listener early. The timer's own callback comes back here when the pause is over.
    if (!ipv4Socket_ || acceptPauseTimer_) return;
    ipv4Socket_.setIoEvents(collaborators_.broker.saturated() ? 0u : uint32_t{EPOLLIN});
}

QOVProxyOptions QOVSurfgardDaemon::proxyOptions() const {
    QOVProxyOptions proxyOptions;
    proxyOptions.halfOpenTimeout = options_.halfOpenTimeout;
    // The mark is captured by value, as relay threads run this function too. With mark 0 no
    // function is set at all.
    if (uint32_t mark = options_.socketMark) {
        proxyOptions.socketOptions = [mark](int s) {
            return ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
        };
    }
    return proxyOptions;
}

// Relay threads update their counts themselves, so a connection just handed over may not be in the
// sum yet.
size_t QOVSurfgardDaemon::proxyCount() const {
    size_t count = proxyConnections_.size();
    for (const auto& relay : relayLoops_) count += relay->proxyCount();
    return count;
}

QOVSurfgardDaemon::~QOVSurfgardDaemon() {
    // The token ends first, so that notices arriving during the teardown find no daemon. The
    // broker outlives this object and must drop its observer; the settings callbacks hold a bare
    // this and have to go before the members do.
    self_.end();
    collaborators_.broker.setSaturationObserver(nullptr);
    settingsReader_.cancel();
    settingsObserver_ = {};
    shutdown();
}

void QOVSurfgardDaemon::configure() {
    // Zero makes the first failed load of this round log at once. Dropping the timer keeps a
    // repeated call from running two chains of passes.
    failedLoads_ = 0;
    attachTimer_.reset();
    attachPass();
}

void QOVSurfgardDaemon::attachPass() {
    switch (collaborators_.link.attach()) {
        case InterceptionLink::Attach::Configured:
            didAttach();
            return;
        case InterceptionLink::Attach::ServiceMissing:
            // Silent until a load has failed, since the first pass asks for the service before
            // this round has tried to load it.
            if (failedLoads_ > 0) logText(ZELMOR_LEVEL_ERR, kServiceMissing);
            break;
        case InterceptionLink::Attach::OpenFailed:
            logText(ZELMOR_LEVEL_ERR, kOpenFailed);
            break;
        case InterceptionLink::Attach::ConfigureFailed:
            break;
    }
    std::chrono::microseconds wait = options_.reattachDelay;
    if (!collaborators_.link.load()) {
        // With the defaults, failures 0, 60 and 120 are logged, about one line an hour at 60
        // seconds apart. loadFailuresPerLog is a divisor and must be at least 1.
        if (failedLoads_ % options_.loadFailuresPerLog == 0)
            logText(ZELMOR_LEVEL_ERR, std::string("ERROR! Unable to load ") + kProgramName + ".");
        ++failedLoads_;
        wait = options_.loadRetryInterval;
    }
    attachTimer_ = loop_.addTimer(wait, [this] { attachPass(); });
}

void QOVSurfgardDaemon::didAttach() {
    attached_ = true;
    attachTimer_.reset();
    // A later attach only marks the link as attached; the observer, the first reading and the
    // collaborators' hook belong to the first one.
    if (configuredOnce_) return;
    configuredOnce_ = true;
    try {
        // Only the settings server's own notices: anybody on the bus may post one, and
        // each would cost a reading of the settings.
        settingsObserver_ = foundation::dobj::NotificationCenter::current().addObserver(
            kKORGlobalSettingsDidChangeNotification,
            [this](const foundation::dobj::Notification& n) { handleGlobalSettingsDidChange(n); },
            kCommonSettingsDomain.serviceName);
    } catch (const std::exception& e) {
        // Not fatal: the reading below still takes place, and a restart of the settings server
        // still starts another.
        logText(ZELMOR_LEVEL_ERR, std::string("Unable to observe settings changes: ") + e.what());
    }
    updateFilterProperties();
    if (collaborators_.didAttach) collaborators_.didAttach();
}

bool QOVSurfgardDaemon::startIntercepting() {
    // Each reading with a filter enabled calls this again; an open listener keeps its port.
    if (ipv4Socket_) return true;
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back into the
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    foundation::EventSource source =
        loop_.addIo(fd.get(), EPOLLIN, [this](uint32_t) { acceptReady(); });
    if (!source) return false;
    // The members are set only now, so each failure above closes the local descriptor and leaves
    // the daemon not intercepting.
    listenFd_ = std::move(fd);
    ipv4Socket_ = std::move(source);
    openReserve();
    port_ = ntohs(address.sin_port);
    loggedDescriptorLimit_ = false;
    // Told last, when the socket already listens, so that no redirected connection meets a closed
    // port.
    nkeSetRedirectPort();
    logText(ZELMOR_LEVEL_DEBUG, "Intercpting Web Traffic ... ");
    logText(ZELMOR_LEVEL_DEBUG, std::string("Trusted Site") +
                                    (allowedSites().size() == 1 ? "" : "s") + ":\n" +
                                    describe(allowedSites()));
    return true;
}

void QOVSurfgardDaemon::stopIntercpting() {
    if (!ipv4Socket_) return;
    // The reverse of starting: the link stops redirecting before the listener goes. Connections
    // already being relayed are left to run on.
    port_ = 0;
    nkeSetRedirectPort();
    ipv4Socket_.reset();
    acceptPauseTimer_.reset();
    listenFd_.reset();
    for (auto& fd : reserveFds_) fd.reset();
    logText(ZELMOR_LEVEL_DEBUG, "Traffic Intercption stopped");
}

void QOVSurfgardDaemon::shutdown() {
    attachTimer_.reset();
    // Comes before attached_ is cleared, otherwise port 0 would not reach the link. The destructor
    // may repeat the whole sequence after an explicit call; every step then finds nothing to do.
    stopIntercpting();
    for (auto& relay : relayLoops_) relay->stop();
    if (attached_) {
        collaborators_.link.detach();
        attached_ = false;
    }
}

bool QOVSurfgardDaemon::updateFilterProperties() {
    // Made on first use. If that fails the pointer stays null, and the next call tries again.
    if (!configuration_)
        configuration_ = KORGlobalSettingsClient::commonSettingsClientWithDelegate(this);
    if (!configuration_) return false;
    readSettings();
    return true;
}

void QOVSurfgardDaemon::readSettings() {
    // One reading at a time. readAgain_ is a flag, not a count: three changes during one reading
    // lead to a single further reading.
    if (readingUnderWay_) {
        // A change that arrives during a reading is read after it, in order.
        readAgain_ = true;
        return;
    }
    readingUnderWay_ = true;
    settingsReader_.read(*configuration_, [this](std::optional<FilterSettings> settings) {
        settingsRead(std::move(settings));
    });
}

void QOVSurfgardDaemon::settingsRead(std::optional<FilterSettings> settings) {
    // Cleared before anything else, or the repeat at the end would only set readAgain_ again and
    // never read.
    readingUnderWay_ = false;
    ++settingsReadings_;
    if (!settings) {
        if (!loggedReadFailure_)
            logText(ZELMOR_LEVEL_ERR,
                    "Unable to read the web-protection settings; the current ones stay");
        loggedReadFailure_ = true;
    } else {
        loggedReadFailure_ = false;
        settings_ = std::move(*settings);
        // Relay loops and link get the settings before the listener opens, so the first connection
        // is posted to a relay loop after the settings it is checked against.
        for (auto& relay : relayLoops_) relay->setSettings(settings_);
        nkeSetTrustedIPAddresses();
        if (settings_.reputationLookupEnabled || settings_.contentScanningEnabled)
            startIntercepting();
        else
            stopIntercpting();
    }
    if (readAgain_) {
        readAgain_ = false;
        readSettings();
    }
}

void QOVSurfgardDaemon::handleGlobalSettingsDidChange(
    const foundation::dobj::Notification& notification) {
    auto it = notification.userInfo.find(kKORGlobalSettingsKeyModified);
    // A notice that does not name the changed key as a string is dropped without a reading, as is
    // one for an unrelated key.
    if (it == notification.userInfo.end() || !it->second.isString()) return;
    if (isWebProtectionSettingKey(it->second.asString())) updateFilterProperties();
}

void QOVSurfgardDaemon::globalSettingsServerDidRestart(KORGlobalSettingsClient& client) {
    if (&client == configuration_.get()) updateFilterProperties();
}

bool QOVSurfgardDaemon::shouldCheckReputationForAddress(const std::string& address) {
    // Answers the proxies on the daemon's own loop. Relay loops ask their own copy of the
    // settings, so settings_ is not shared between threads and needs no lock.
    return settings_.shouldCheckReputationForAddress(address);
}

bool QOVSurfgardDaemon::shouldScanWebContentForAddress(const std::string& address) {
    return settings_.shouldScanWebContentForAddress(address);
}

void QOVSurfgardDaemon::nkeSetRedirectPort() {
    // port_ is 0 whenever nothing is intercepted, so this one call both starts and ends the
    // redirection.
    if (attached_) collaborators_.link.setRedirectPort(port_);
}

std::vector<NKETrustedAddress> QOVSurfgardDaemon::trustedAddressesForSites(
    const std::vector<std::string>& sites) {
    std::vector<NKETrustedAddress> list;
    for (const auto& site : sites) {
        NKETrustedAddress entry{};
        // What does not parse is passed over without a log line: an IPv4 address followed by a
        // host name gives a list of one.
        if (componentsForIPv4Range(site, &entry.address, &entry.prefix)) list.push_back(entry);
    }
    return list;
}

void QOVSurfgardDaemon::nkeSetTrustedIPAddresses() {
    if (attached_)
        collaborators_.link.setTrustedAddresses(trustedAddressesForSites(allowedSites()));
}

void QOVSurfgardDaemon::acceptReady() {
    // A reserve descriptor that a refusal could not take back then.
    openReserve();
    for (;;) {
        // Asked before every accept, not once per pass, because the connections taken in this very
        // loop can fill the broker. The saturation observer turns the listener on again.
        if (collaborators_.broker.saturated()) {
            updateAccepting();
            return;
        }
        int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptRedirectConnection(foundation::UniqueFd(fd));
            if (!ipv4Socket_) return;  // interception stopped meanwhile
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
            // A connection left queued would make its client wait until it gives up:
            // each is taken and refused at once, until none waits.
            int error = errno;
            // The error was saved because the calls in here overwrite errno, and the log has to
            // name the limit that was hit.
            Refusal refusal = refuseAtLimit(error);
            if (refusal == Refusal::Refused) continue;
            if (refusal == Refusal::NoneWaiting) return;
            // Not even the reserve made room. The connection stays queued; without a
            // pause the ready listener would wake the loop again at once, for ever.
            if (!loggedDescriptorLimit_)
                logText(ZELMOR_LEVEL_ERR, std::string("Accepting paused: ") + strerror(error));
            loggedDescriptorLimit_ = true;
            ipv4Socket_.setIoEvents(0);
            acceptPauseTimer_ = loop_.addTimer(options_.acceptPause, [this] {
                // Reset first, as updateAccepting does nothing while this timer is set and the
                // listener would stay off.
                acceptPauseTimer_.reset();
                updateAccepting();
            });
        }
        return;
    }
}

void QOVSurfgardDaemon::openReserve() {
    // A failed open leaves the slot empty; acceptReady tries again at its next pass.
    for (auto& fd : reserveFds_)
        if (!fd) fd = foundation::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

QOVSurfgardDaemon::Refusal QOVSurfgardDaemon::refuseAtLimit(int limitError) {
    if (!reserveFds_[0] && !reserveFds_[1]) return Refusal::Failed;
    // Both go, freeing two slots: accept takes one and the other is left for logging. With neither
    // held there would be nothing to free, hence the check above.
    for (auto& fd : reserveFds_) fd.reset();
    foundation::UniqueFd refused(
        ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    int acceptError = errno;
    Refusal result = Refusal::Failed;
    if (refused) {
        // A reset, so that the client sees a refusal rather than an empty answer.
        linger abortive{1, 0};
        ::setsockopt(refused.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        // Closed before the reserve is reopened, since this connection occupies one of the two
        // slots that openReserve needs back.
        refused.reset();
        if (!loggedDescriptorLimit_)
            logText(ZELMOR_LEVEL_ERR, std::string("Refusing connections: ") + strerror(limitError));
        // Shared with the pause message: one line for either, until interception is started anew.
        loggedDescriptorLimit_ = true;
        result = Refusal::Refused;
    } else if (acceptError == EAGAIN || acceptError == EWOULDBLOCK) {
        result = Refusal::NoneWaiting;
    } else if (acceptError == EINTR || acceptError == ECONNABORTED) {
        result = Refusal::Refused;  // that one went by itself; the next is tried
    }
    openReserve();
    return result;
}

void QOVSurfgardDaemon::acceptRedirectConnection(foundation::UniqueFd fd) {
    // Each failure below closes the connection once, as `fd` goes.
    std::optional<OriginalDestination> destination =
        collaborators_.link.originalDestination(fd.get());
    if (!destination) {
        logText(ZELMOR_LEVEL_ERR, "Unable to retrieve the remote address from the filter");
        return;
    }
    int family = destination->address.ss_family;
    std::optional<std::string> text;
    // Other families leave the text empty and end below, so the port lookup can take whatever is
    // not AF_INET for AF_INET6.
    if (family == AF_INET || family == AF_INET6)
        text = addressStringForConnectionAddressData(&destination->address, destination->length);
    if (!text) {
        logText(ZELMOR_LEVEL_ERR, "invalid remote address");
        return;
    }
    uint16_t port =
        family == AF_INET
            ? ntohs(reinterpret_cast<const sockaddr_in&>(destination->address).sin_port)
            : ntohs(reinterpret_cast<const sockaddr_in6&>(destination->address).sin6_port);
    // A program that connects straight to the listener has the listener as its
    // destination; relaying it would connect the daemon to itself without end.
    if (family == AF_INET && port == port_ &&
        (ntohl(reinterpret_cast<const sockaddr_in&>(destination->address).sin_addr.s_addr) >> 24) ==
            127) {
        logText(ZELMOR_LEVEL_ERR, "Unable to retrieve the remote address from the filter");
        return;
    }
    if (!relayLoops_.empty()) {
        // In turn: a burst accepted in one pass spreads at once, which counts of
        // connections that the relay loops report later could not do.
        RelayLoop& relay = *relayLoops_[nextRelayLoop_++ % relayLoops_.size()];
        // Ownership of the descriptor moves to the relay loop. The proxy is made later on that
        // thread, so a failure there is not reported back here.
        relay.relay(std::move(fd), std::move(*text), port);
        return;
    }
    std::shared_ptr<QOVProxy> proxy = startProxy(
        std::move(fd), *text, port,
        {collaborators_.broker, collaborators_.blockEvents, *this, collaborators_.resources}, loop_,
        proxyOptions());
    if (!proxy) return;
    // Watches the token instead of holding this, as a deferred release can keep a proxy beyond its
    // place in the set.
    proxy->setValidObserver([self = self_.watch()](QOVProxy& p) {
        if (QOVSurfgardDaemon* daemon = self.get()) daemon->proxyBecameInvalid(p);
    });
    proxyConnections_.insert(std::move(proxy));
}

void QOVSurfgardDaemon::proxyBecameInvalid(QOVProxy& proxy) {
    // Keeps the proxy alive past the erase, which might otherwise drop the last reference while
    // the proxy is still inside its own call.
    std::shared_ptr<QOVProxy> held = proxy.shared_from_this();
    if (proxy.valid()) return;
    // Released on the next pass, outside the proxy's own notice.
    if (proxyConnections_.erase(held) == 0) return;
    // The empty function exists to carry the reference. A repeated notice finds nothing to erase
    // and defers nothing.
    loop_.defer([held] {});
}

}  // namespace webd
