// The client of the reputation daemon. A lookup is started with
// startLyrQueryJobOfType (answering the job identifier); the daemon announces a
// finished job with a notification naming it, which the client passes to its
// delegate; the delegate then fetches the result with getLyrQueryJobResults.
//
// Only notifications posted by the owner of the daemon's name, with the daemon's sender
// object, reach the delegate: anybody else could announce unfinished jobs. Anybody
// else's are dropped by the bus daemon, or unread (see NotificationCenter::addObserver),
// so that no local user can stall the loop the broker and the proxies share.
//
// Main run loop only; calls never block it (answers come through handlers, see
// ZelmorDistantObject::invokeAsync).
#pragma once

#include <string>

#include "services/ipc/ZelmorDistantObject.h"

class QOVLYRClient;

class QOVLYRDClientProtocol {
  public:
    virtual ~QOVLYRDClientProtocol() = default;
    virtual void lyrClientReceivedNotification(QOVLYRClient& client, const std::string& job) = 0;
};

// Opened before the base, so that the client's own identity comes first on the thread.
class LYRClientLogger {
  protected:
    LYRClientLogger();
    ~LYRClientLogger();
};

class QOVLYRClient : private LYRClientLogger, public ZelmorDistantObject {
  public:
    explicit QOVLYRClient(QOVLYRDClientProtocol* delegate = nullptr);
    ~QOVLYRClient() override;

    QOVLYRDClientProtocol* delegate() const { return delegate_; }
    void setDelegate(QOVLYRDClientProtocol* d) { delegate_ = d; }

    // A notification accepted as the daemon's.
    void handleNotification(const foundation::dobj::Notification& notification);

    // The protocol's messages. `type` is 1 for a URL and 2 for a server address.
    InvocationHandle startLyrQueryJobOfType(int64_t type, const std::string& address,
                                            ReplyHandler handler);
    InvocationHandle getLyrQueryJobResults(const std::string& job, ReplyHandler handler);

  private:
    QOVLYRDClientProtocol* delegate_ = nullptr;
    foundation::dobj::NotificationCenter::Observer responseObserver_;
};
