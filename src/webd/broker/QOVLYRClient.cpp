/*
 * Sends reputation lookups as asynchronous calls and turns the daemon's response notices into
 * delegate calls that carry the job identifier. The constructor gives the base the service,
 * protocol and start notification and then installs the observer. From then on notices go through
 * handleNotification to the delegate, while the answer to a call goes to the handler given with
 * that call.
 */
#include "webd/broker/QOVLYRClient.h"

#include "services/log/Logger.h"
#include "webd/protocol/QOVLYRProtocol.h"

using namespace foundation;
using namespace foundation::dobj;

namespace {
constexpr const char* kLogIdentity = "ZelmorLYRD";
constexpr const char* kLogFacility = "com.zelmor.macbastion";

// The protocol's name, once the protocol is known by it.
const std::string& lyrProtocolName() {
    static const std::string name = qovLYRProtocol().name();
    return name;
}
}  // namespace

LYRClientLogger::LYRClientLogger() {
    zelmorlogger_open(kLogIdentity, kLogFacility);
}

LYRClientLogger::~LYRClientLogger() {
    zelmorlogger_close();
}

QOVLYRClient::QOVLYRClient(QOVLYRDClientProtocol* delegate)
    : ZelmorDistantObject(kLYRServiceName, lyrProtocolName(), kLYRStartedNotification),
      delegate_(delegate) {
    // A failed subscription is logged and not passed on, so the client still comes into being and
    // can make calls, but no notice will reach its delegate.
    try {
        // Only the daemon's own notices reach this process; see the header.
        responseObserver_ = NotificationCenter::current().addObserver(
            kLYRResponseNotification,
            [this](const Notification& n) {
                if (n.object == kLYRNotificationSender) handleNotification(n);
            },
            kLYRServiceName);
    } catch (const Exception& e) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s",
                   (std::string("cannot observe lookup results: ") + e.what()).c_str());
    }
}

QOVLYRClient::~QOVLYRClient() {
    // The callback captures this, so the subscription ends before the members and the base are
    // torn down.
    responseObserver_ = {};
}

void QOVLYRClient::handleNotification(const Notification& notification) {
    if (notification.userInfo.empty()) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", "notification userInfo is nil");
        return;
    }
    auto it = notification.userInfo.find(kLyrJobIdKey);
    // A missing job identifier, one that is not a string and an unset delegate all end in the same
    // log line below.
    if (it != notification.userInfo.end() && it->second.isString() && delegate_) {
        delegate_->lyrClientReceivedNotification(*this, it->second.asString());
        return;
    }
    zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", "failed to forward notification");
}

ZelmorDistantObject::InvocationHandle QOVLYRClient::startLyrQueryJobOfType(
    int64_t type, const std::string& address, ReplyHandler handler) {
    return invokeAsync(kStartLyrQueryJob, {type, address}, std::move(handler));
}

ZelmorDistantObject::InvocationHandle QOVLYRClient::getLyrQueryJobResults(const std::string& job,
                                                                          ReplyHandler handler) {
    return invokeAsync(kGetLyrQueryJobResults, {job}, std::move(handler));
}
