// One engine driven through the flat interface the way the daemon drives it, with
// a content-scan callback that records every scan and answers verdicts on demand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain_test_support.h"

namespace contenttest {

struct Scan {
    uint32_t token;
    std::string body;
    std::string url;
};

struct EngineOptions {
    bool scanCallback = true;
    uint64_t maximum = 0;      // 0 keeps the engine's default
    bool scanAccepted = true;  // what the scan callback answers
};

class PolicyEngine {
  public:
    explicit PolicyEngine(EngineOptions options = {});
    ~PolicyEngine();
    PolicyEngine(const PolicyEngine&) = delete;
    PolicyEngine& operator=(const PolicyEngine&) = delete;

    void client(const std::string& bytes);
    // Feeds the server's bytes in pieces of at most `piece` bytes.
    void server(const std::string& bytes, size_t piece = 1460);
    void serverEos();
    size_t available() const;
    bool hasOutput() const;
    // Takes what the engine lets go to the client now.
    std::string take();
    std::string takeToServer();
    void verdict(uint32_t token, bool clean, const char* threat = nullptr);

    const std::vector<Scan>& scans() const { return m_scans; }
    std::string received;  // everything the client has taken

  private:
    static bool onScan(void* context, uint32_t token, const char* data, uint64_t length,
                       const char* url);
    static bool onBlock(void* context, const ScanResults* results, const char* site,
                        const char* referrer);

    chaintest::EngineTestEnvironment m_environment;
    void* m_engine;
    EngineOptions m_options;
    std::vector<Scan> m_scans;
};

// A GET for http://www.example.test<path> with extra header lines.
std::string get(const std::string& path, const std::string& extraHeaders = "");
// An HTTP/1.1 response with the given status, header lines and body.
std::string response(const std::string& status, const std::string& headers,
                     const std::string& body);
// Text that is neither a media format nor compressible to nothing.
std::string filler(size_t n);

}  // namespace contenttest
