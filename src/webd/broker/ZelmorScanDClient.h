// The client of one scan-server pool: pool 1 (web scans) reaches "ZelmorWebScan",
// pool 0 (on-demand scans) "ZelmorOnDemandScan"; there is no client of any other
// pool. A scan is submitted with its identifier; the server announces each finished
// scan with a notification naming it, which the client passes to its delegate; the
// delegate then fetches the result with getScanResultsForId.
//
// Only notifications posted by the owner of the pool's name reach the delegate;
// anybody else could announce scans that have not finished. Anybody else's are dropped
// by the bus daemon, or unread (see NotificationCenter::addObserver).
//
// Main run loop only; calls never block it (answers come through handlers).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/ipc/ZelmorDistantObject.h"
#include "webd/broker/QOVScanRequest.h"
#include "webd/protocol/QOVScanProtocol.h"

class ZelmorScanDClient;

class ZelmorScanDClientProtocol {
  public:
    virtual ~ZelmorScanDClientProtocol() = default;
    virtual void scanClientDidReceiveScanResult(ZelmorScanDClient& client,
                                                const std::string& scanID) = 0;
};

class ZelmorScanDClient : public ZelmorDistantObject {
  public:
    // nullptr for a pool other than 0 and 1.
    static std::unique_ptr<ZelmorScanDClient> initWithDelegate(ZelmorScanDClientProtocol* delegate,
                                                               int32_t poolType);
    ~ZelmorScanDClient() override;

    ZelmorScanDClientProtocol* delegate() const { return delegate_; }
    void setDelegate(ZelmorScanDClientProtocol* d) { delegate_ = d; }
    int32_t poolType() const { return poolType_; }
    // The reused request; nullptr before the first scan and after a scan of a client
    // that does not keep its connection.
    const QOVScanRequest* scanRequest() const { return scanRequest_.get(); }

    // Runs once the server has taken the scan (true; also when no server is registered,
    // whose scan reaches nothing) or the call failed (false, after the failure is
    // logged).
    using Submitted = std::function<void(bool)>;

    // Sends scan: without waiting for the server to take it.
    void submitScan(const std::string& scanID, ZelmorScanDClientProtocol* scanHelper,
                    int32_t fileHandle, const std::string& resourceName,
                    const foundation::Value& scanOptions, foundation::Data buffer,
                    Submitted submitted);
    // A response body: no helper, no file handle, the URL as resource name.
    void submitWebScan(const std::string& scanID, foundation::Data buffer, const std::string& url,
                       Submitted submitted);
    // A file: the delegate as helper, no buffer.
    void submitFileScan(const std::string& scanID, int32_t fileHandle, const std::string& fileName,
                        const foundation::Value& scanOptions, Submitted submitted);

    InvocationHandle getScanResultsForId(const std::string& scanID, ReplyHandler handler);

    // A notification accepted as the server's.
    void scanCompleted(const foundation::dobj::Notification& notification);

  private:
    ZelmorScanDClient(ZelmorScanDClientProtocol* delegate, ScanPool pool, const char* serviceName);

    ZelmorScanDClientProtocol* delegate_ = nullptr;
    int32_t poolType_ = 0;
    std::unique_ptr<QOVScanRequest> scanRequest_;
    foundation::dobj::NotificationCenter::Observer resultsObserver_;
};
