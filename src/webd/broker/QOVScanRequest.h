// One content scan as it is handed to the scan server. The request travels by copy, as
// a dictionary of its properties, so the server never calls back into the daemon; the
// scan helper is an object of this process and cannot travel (it goes as nil).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/core/Value.h"

class ZelmorScanDClientProtocol;

class QOVScanRequest {
  public:
    const std::string& fileName() const { return filename_; }
    void setFileName(std::string name) { filename_ = std::move(name); }
    const std::string& scanID() const { return scanID_; }
    void setScanID(std::string id) { scanID_ = std::move(id); }
    ZelmorScanDClientProtocol* proxy() const { return proxy_; }
    void setProxy(ZelmorScanDClientProtocol* helper) { proxy_ = helper; }
    int32_t fileHandle() const { return fh_; }
    void setFileHandle(int32_t fh) { fh_ = fh; }
    const foundation::Data& networkBuffer() const { return buffer_; }
    void setNetworkBuffer(foundation::Data buffer) { buffer_ = std::move(buffer); }
    const foundation::Value& scanOptions() const { return scanOptions_; }
    void setScanOptions(foundation::Value options) { scanOptions_ = std::move(options); }
    int32_t scanType() const { return scanType_; }
    void setScanType(int32_t type) { scanType_ = type; }

    // A copy carries the file handle, file name, scan identifier, helper and scan type,
    // not the buffer and the options.
    QOVScanRequest copy() const;

    // The request as it travels.
    foundation::Dictionary dictionaryRepresentation() const;

  private:
    std::string filename_;
    std::string scanID_;
    ZelmorScanDClientProtocol* proxy_ = nullptr;
    int32_t fh_ = 0;
    foundation::Data buffer_;
    foundation::Value scanOptions_;
    int32_t scanType_ = 0;
};
