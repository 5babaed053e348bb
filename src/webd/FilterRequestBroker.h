// What a connection proxy needs from the request broker, and how the broker answers.
//
// A proxy asks for a reputation lookup or a content scan with a request-info
// dictionary and itself as sender; the broker hands the request to the right outside
// service and, when the service has finished (or the request timed out), answers the
// sender through QOVFilterRequestBrokerDelegateProtocol with the token it returned.
//
// Ownership: the broker keeps each sender by shared ownership from the moment it hands
// out a token until it has answered that token or handed it back at time-out, then drops
// it. A proxy whose connection closed meanwhile therefore lives until every request it
// made is answered, and an answer never reaches a freed proxy. A request refused (no
// token) keeps no reference.
//
// Threads: main run loop only. Answers are delivered from the loop, never from inside
// the requestLYRLookup/requestWebContentScan call that made the request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/core/Value.h"

namespace webd {

// Keys of the request-info dictionaries.
inline constexpr const char* kFilterRequestInfoQueryType =
    "com.zelmor.qov.filterrequestinfokey.queryType";
inline constexpr const char* kFilterRequestInfoDestination =
    "com.zelmor.qov.filterrequestinfokey.destination";
inline constexpr const char* kFilterRequestInfoScanData =
    "com.zelmor.qov.filterrequestinfokey.scanData";
inline constexpr const char* kFilterRequestInfoScanURLString =
    "com.zelmor.qov.filterrequestinfokey.scanURLString";

// Values of kFilterRequestInfoQueryType.
enum class LYRQueryType : int64_t { URL = 1, IP = 2 };

class FilterRequestBroker;

// Implemented by requesters (the proxy). `result` is the service's result dictionary, or
// nil when the service had none (a fetch that failed, a request handed back at time-out):
// the requester treats nil as clean. `token` is the one the broker returned for the request.
class QOVFilterRequestBrokerDelegateProtocol {
  public:
    virtual ~QOVFilterRequestBrokerDelegateProtocol() = default;
    virtual void filterRequestBrokerDidReceiveScanResult(FilterRequestBroker& broker,
                                                         const foundation::Value& result,
                                                         const std::string& token) = 0;
    virtual void filterRequestBrokerDidReceiveLYRResult(FilterRequestBroker& broker,
                                                        const foundation::Value& result,
                                                        const std::string& token) = 0;
};

// The broker as a proxy sees it.
class FilterRequestBroker {
  public:
    virtual ~FilterRequestBroker() = default;

    // `info` holds kFilterRequestInfoQueryType (LYRQueryType as an integer) and
    // kFilterRequestInfoDestination (the URL or IPv4 text). Answers the job token, or
    // nothing when the lookup could not be started.
    virtual std::optional<std::string> requestLYRLookup(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) = 0;

    // `info` holds kFilterRequestInfoScanData (the whole body as data) and
    // kFilterRequestInfoScanURLString (the URL text). Answers the "Scan-" token, or
    // nothing when the scan could not be submitted.
    virtual std::optional<std::string> requestWebContentScan(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) = 0;

    // Whether so many requests wait for their turn at the services that no new
    // connection should be taken: each would add requests to hold. A broker that never
    // holds requests back is never saturated.
    virtual bool saturated() const { return false; }
    // `observer` is told (from the loop) each time saturated() changes; null: nobody.
    virtual void setSaturationObserver(std::function<void(bool)> observer) { (void)observer; }
};

}  // namespace webd
