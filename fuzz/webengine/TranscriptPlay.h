// What the engine fuzz targets share: a fuzz input read as option bytes and a
// transcript, and one record of it played into an engine through a driver that
// feeds a party's bytes in pieces (driver.feed(client, bytes, piece)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "replay/Transcript.h"
#include "webengine/qov_web_engine.h"

namespace fuzzplay {

// The records after the first `skip` bytes; false when there are none to read.
inline bool readTranscript(const uint8_t* data, size_t size, size_t skip,
                           std::vector<replay::Record>& records) {
    if (size < skip) return false;
    std::string error;
    return replay::parseTranscript(
        std::string_view(reinterpret_cast<const char*>(data + skip), size - skip), records, error);
}

template <typename Driver>
void playRecord(const replay::Record& r, Driver& driver, void* engine, size_t piece) {
    switch (r.kind) {
        case replay::Record::Kind::Client:
            driver.feed(true, r.bytes, piece);
            break;
        case replay::Record::Kind::Server:
            driver.feed(false, r.bytes, piece);
            break;
        case replay::Record::Kind::ClientEnd:
            QOVclientEos(engine);
            break;
        case replay::Record::Kind::ServerEnd:
            QOVserverEos(engine);
            break;
    }
}

}  // namespace fuzzplay
