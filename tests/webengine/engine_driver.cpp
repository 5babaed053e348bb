#include "engine_driver.h"

#include <algorithm>
#include <cstring>

#include "chain_test_support.h"

namespace enginetest {

EngineDriver::EngineDriver(bool urlCallback, bool answerAtOnce, const char* address)
    : m_engine(newQOVWebEngine()), m_answerAtOnce(answerAtOnce) {
    QOVsetAddress(m_engine, address);
    if (urlCallback) QOVregisterLYRUrlCallback(m_engine, &EngineDriver::onUrl, this);
    QOVregisterTranslateCallback(m_engine, &EngineDriver::onTranslate, this);
}

EngineDriver::~EngineDriver() {
    deleteQOVWebEngine(m_engine);
}

bool EngineDriver::onUrl(void* context, uint32_t token, const char* url, bool viaProxy) {
    auto* self = static_cast<EngineDriver*>(context);
    self->urlLookups.push_back({token, url, viaProxy});
    self->pending.push_back(token);
    return true;
}

size_t EngineDriver::onTranslate(void*, char* buffer, size_t size, const char*, const char* key) {
    size_t n = std::min(size, std::strlen(key));
    std::memcpy(buffer, key, n);
    return n;
}

void EngineDriver::verdict(uint32_t token, bool clean) {
    ScanResults results{};
    results.type = 1;
    results.clean = clean;
    results.threatName = clean ? nullptr : "Test/Block";
    QOVscan_result(m_engine, token, &results);
    pending.erase(std::remove(pending.begin(), pending.end(), token), pending.end());
    pump();
}

void EngineDriver::answerPending() {
    while (!pending.empty()) verdict(pending.front(), true);
}

void EngineDriver::pump() {
    bool moved = true;
    while (moved) {
        moved = false;
        if (m_answerAtOnce && !pending.empty()) {
            std::vector<uint32_t> tokens;
            tokens.swap(pending);
            for (uint32_t t : tokens) {
                ScanResults results{};
                results.clean = true;
                QOVscan_result(m_engine, t, &results);
            }
            moved = true;
        }
        std::string server = chaintest::drainToServer(m_engine, 65536);
        std::string client = chaintest::drainToClient(m_engine, 65536);
        toServer += server;
        toClient += client;
        moved = moved || !server.empty() || !client.empty();
    }
}

namespace {
template <typename Input>
void feed(const std::string& bytes, size_t piece, Input input) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t n = std::min(piece, bytes.size() - pos);
        size_t taken = input(bytes.data() + pos, n);
        if (taken == 0) return;  // the engine takes every byte it is offered
        pos += taken;
    }
}
}  // namespace

void EngineDriver::client(const std::string& bytes, size_t piece) {
    feed(bytes, piece, [&](const char* d, size_t n) {
        size_t taken = QOVclientInput(m_engine, d, n);
        pump();
        return taken;
    });
}

void EngineDriver::server(const std::string& bytes, size_t piece) {
    feed(bytes, piece, [&](const char* d, size_t n) {
        size_t taken = QOVserverInput(m_engine, d, n);
        pump();
        return taken;
    });
}

void EngineDriver::clientEnd() {
    QOVclientEos(m_engine);
    pump();
}

void EngineDriver::serverEnd() {
    QOVserverEos(m_engine);
    pump();
}

}  // namespace enginetest
