/*
 * Sends scans to one pool's server and passes its finished-scan notices to the delegate. Web and
 * file submissions both end in submitScan, which fills one reused request, flattens it into a
 * dictionary and sends that asynchronously. The Submitted callback tells only whether the call
 * ended without an exception; the result itself is fetched with getScanResultsForId once a notice
 * has named the scan.
 */
#include "webd/broker/ZelmorScanDClient.h"

#include "services/log/Logger.h"

using namespace foundation;
using namespace foundation::dobj;

namespace {
const std::string& scanProtocolName() {
    static const std::string name = qovScanProtocol().name();
    return name;
}
}  // namespace

std::unique_ptr<ZelmorScanDClient> ZelmorScanDClient::initWithDelegate(
    ZelmorScanDClientProtocol* delegate, int32_t poolType) {
    // There is no default case: a pool number such as 7 matches neither label and falls through to
    // the nullptr below.
    switch (static_cast<ScanPool>(poolType)) {
        case ScanPool::Web:
            return std::unique_ptr<ZelmorScanDClient>(
                new ZelmorScanDClient(delegate, ScanPool::Web, kWebScanServiceName));
        case ScanPool::OnDemand:
            return std::unique_ptr<ZelmorScanDClient>(
                new ZelmorScanDClient(delegate, ScanPool::OnDemand, kOnDemandScanServiceName));
    }
    return nullptr;
}

ZelmorScanDClient::ZelmorScanDClient(ZelmorScanDClientProtocol* delegate, ScanPool pool,
                                     const char* serviceName)
    : ZelmorDistantObject(serviceName, scanProtocolName(), std::string()),
      delegate_(delegate),
      poolType_(static_cast<int32_t>(pool)) {
    // If this throws, scans can still be sent and results fetched, but the delegate is not told
    // when a scan finishes.
    try {
        // Only the pool's own server's notices reach this process; see the header.
        resultsObserver_ = NotificationCenter::current().addObserver(
            kScanResultsNotification, [this](const Notification& n) { scanCompleted(n); },
            serviceName);
    } catch (const Exception& e) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s",
                   (std::string("cannot observe scan results: ") + e.what()).c_str());
    }
}

ZelmorScanDClient::~ZelmorScanDClient() {
    // The observer goes first because its callback reaches delegate_ through this.
    resultsObserver_ = {};
    delegate_ = nullptr;
    scanRequest_.reset();
}

void ZelmorScanDClient::submitScan(const std::string& scanID, ZelmorScanDClientProtocol* scanHelper,
                                   int32_t fileHandle, const std::string& resourceName,
                                   const Value& scanOptions, Data buffer, Submitted submitted) {
    // The request is reused between scans, so each of its fields must be set again below; a field
    // added to it and not set here would carry over from the scan before.
    if (!scanRequest_) scanRequest_ = std::make_unique<QOVScanRequest>();
    scanRequest_->setScanType(poolType_);
    scanRequest_->setProxy(scanHelper);
    scanRequest_->setFileHandle(fileHandle);
    scanRequest_->setFileName(resourceName);
    scanRequest_->setNetworkBuffer(std::move(buffer));
    scanRequest_->setScanID(scanID);
    scanRequest_->setScanOptions(scanOptions);
    // The dictionary is a snapshot, taken before the buffer is cleared. The next scan may
    // therefore overwrite the request while this call still waits in the queue.
    Dictionary request = scanRequest_->dictionaryRepresentation();
    // The body travels in the message; the request need not hold it any longer.
    scanRequest_->setNetworkBuffer({});
    // The handler captures only the callback, not this, so it does not depend on the client or on
    // scanRequest_, which may already be reset when the reply comes.
    invokeAsync(
        kScanSelector, {std::move(request)}, [submitted = std::move(submitted)](Reply reply) {
            if (reply.exception) {
                std::string text =
                    std::string("Exception in sending file scans  :") + reply.exception->what();
                zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text.c_str());
            }
            if (submitted) submitted(!reply.exception);
        });
    if (!shouldPersistConnection()) scanRequest_.reset();
}

void ZelmorScanDClient::submitWebScan(const std::string& scanID, Data buffer,
                                      const std::string& url, Submitted submitted) {
    submitScan(scanID, nullptr, 0, url, Value(), std::move(buffer), std::move(submitted));
}

void ZelmorScanDClient::submitFileScan(const std::string& scanID, int32_t fileHandle,
                                       const std::string& fileName, const Value& scanOptions,
                                       Submitted submitted) {
    submitScan(scanID, delegate_, fileHandle, fileName, scanOptions, {}, std::move(submitted));
}

ZelmorDistantObject::InvocationHandle ZelmorScanDClient::getScanResultsForId(
    const std::string& scanID, ReplyHandler handler) {
    return invokeAsync(kGetScanResultsForId, {scanID}, std::move(handler));
}

void ZelmorScanDClient::scanCompleted(const Notification& notification) {
    auto it = notification.userInfo.find(kScanIdKey);
    // Unlike the lookup client, this one drops a notice without a usable identifier, or one
    // arriving with no delegate set, without logging it.
    if (it == notification.userInfo.end() || !it->second.isString() || !delegate_) return;
    delegate_->scanClientDidReceiveScanResult(*this, it->second.asString());
}
