/*
 * Drives one engine through its flat interface and keeps what its callbacks report. Bytes go in
 * through client() and server(); a scan the engine asks for lands in m_scans with its token, the
 * test later answers it with verdict(), and take() fetches what may then go to the client. The
 * free functions at the end build requests, responses and body text.
 */
#include "content_policy_harness.h"

#include <algorithm>
#include <stdexcept>

#include "webengine/qov_web_engine.h"

namespace contenttest {

// The callbacks get this object's address as context, so it must not move while the engine lives.
// m_environment is declared before m_engine, so it is set up before the engine and torn down after
// it.
PolicyEngine::PolicyEngine(EngineOptions options)
    : m_engine(newQOVWebEngine()), m_options(options) {
    QOVsetAddress(m_engine, "198.51.100.10");
    if (options.scanCallback)
        QOVregisterScanCallback(m_engine, &PolicyEngine::onScan, this, options.maximum);
    QOVregisterBlockCallback(m_engine, &PolicyEngine::onBlock, this);
}

PolicyEngine::~PolicyEngine() {
    deleteQOVWebEngine(m_engine);
}

bool PolicyEngine::onScan(void* context, uint32_t token, const char* data, uint64_t length,
                          const char* url) {
    auto* self = static_cast<PolicyEngine*>(context);
    // Copies the body, so a test can look at it after the callback has returned.
    self->m_scans.push_back({token, std::string(data, length), url});
    return self->m_options.scanAccepted;
}

bool PolicyEngine::onBlock(void*, const ScanResults*, const char*, const char*) {
    return true;
}

void PolicyEngine::client(const std::string& bytes) {
    if (QOVclientInput(m_engine, bytes.data(), bytes.size()) != bytes.size())
        throw std::runtime_error("client bytes refused");
    // Drains the request at once; the bytes are dropped here, so a test that wants to see them
    // cannot get them from a later takeToServer().
    takeToServer();
}

void PolicyEngine::server(const std::string& bytes, size_t piece) {
    // 3000 bytes in pieces of 1460 go in as 1460, 1460 and 80. The piece size must not be 0, or
    // the loop would not advance.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        if (QOVserverInput(m_engine, bytes.data() + at, n) != n)
            throw std::runtime_error("server bytes refused");
    }
}

void PolicyEngine::serverEos() {
    QOVserverEos(m_engine);
}

size_t PolicyEngine::available() const {
    return QOVclientBytesAvailable(m_engine);
}

bool PolicyEngine::hasOutput() const {
    return QOVclientHasOutput(m_engine);
}

std::string PolicyEngine::take() {
    std::string out = chaintest::drainToClient(m_engine, 65536);
    received += out;
    return out;
}

std::string PolicyEngine::takeToServer() {
    return chaintest::drainToServer(m_engine, 65536);
}

void PolicyEngine::verdict(uint32_t token, bool clean, const char* threat) {
    // The empty braces zero the fields that are not set below.
    ScanResults results{};
    results.type = 0;
    results.clean = clean;
    results.threatName = threat;
    QOVscan_result(m_engine, token, &results);
}

std::string get(const std::string& path, const std::string& extraHeaders) {
    return "GET " + path + " HTTP/1.1\r\nHost: www.example.test\r\n" + extraHeaders + "\r\n";
}

std::string response(const std::string& status, const std::string& headers,
                     const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

std::string filler(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the body\n";
    // The loop stops at or past n, in the middle of a line or not; this trims the text to exactly
    // n bytes.
    s.resize(n);
    return s;
}

}  // namespace contenttest
