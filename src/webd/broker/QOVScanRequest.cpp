/*
 * Copies a scan request and flattens it into the keyed dictionary that is sent to the scan server.
 */
#include "webd/broker/QOVScanRequest.h"

#include "webd/protocol/QOVScanProtocol.h"

using foundation::Dictionary;
using foundation::Value;

QOVScanRequest QOVScanRequest::copy() const {
    QOVScanRequest c;
    c.fh_ = fh_;
    c.filename_ = filename_;
    c.scanID_ = scanID_;
    c.proxy_ = proxy_;
    c.scanType_ = scanType_;
    return c;
}

// The call leaves buffer_ in the request, so a caller that is done with the body clears it itself.
Dictionary QOVScanRequest::dictionaryRepresentation() const {
    return {
        {kScanRequestFileName, filename_},
        {kScanRequestScanID, scanID_},
        {kScanRequestProxy, Value()},
        {kScanRequestFileHandle, int64_t{fh_}},
        {kScanRequestNetworkBuffer, buffer_},
        {kScanRequestScanOptions, scanOptions_},
        {kScanRequestScanType, int64_t{scanType_}},
    };
}
