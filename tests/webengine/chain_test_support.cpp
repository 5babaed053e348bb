/*
 * Supplies what the chain tests share: the engine's surroundings, a capture of its log, ready-made
 * verdicts, and a recorder and engine wrapper around the callback interface. A Recorder passes its
 * own address as the context of each callback, and the static callbacks cast it back to store what
 * they were told. Engine owns one handle and moves bytes through it, draining output with the same
 * pump in both directions.
 */
#include "chain_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "services/log/Logger.h"
#include "webengine/base/Flow.h"
#include "webengine/blockpage/BlockpageConstructor.h"

namespace chaintest {

EngineTestEnvironment::EngineTestEnvironment() {
    // The two literals are joined at compile time, so ZELMOR_SOURCE_DIR has to be defined as a
    // string literal by the build.
    BlockpageConstructor::setTemplateDirectory(ZELMOR_SOURCE_DIR "/resources/blockpage");
    zelmorlogger_open("ZelmorWebEngine", "com.zelmor.macbastion");
}

EngineTestEnvironment::~EngineTestEnvironment() {
    zelmorlogger_close();
}

LogCapture::LogCapture() {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/chain-log-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    m_path = name;
    const char* previous = std::getenv("ZELMOR_LOG_CAPTURE");
    m_hadPrevious = previous != nullptr;
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (previous) m_previous = previous;
    setenv("ZELMOR_LOG_CAPTURE", m_path.c_str(), 1);
}

LogCapture::~LogCapture() {
    // A variable that was set to an empty text is put back as such, and one that was unset is
    // removed again. Captures that nest therefore hand back to the outer one.
    if (m_hadPrevious)
        setenv("ZELMOR_LOG_CAPTURE", m_previous.c_str(), 1);
    else
        unsetenv("ZELMOR_LOG_CAPTURE");
    unlink(m_path.c_str());
}

std::vector<std::string> LogCapture::lines() const {
    // The file is read from its start on each call, so a later call also returns the earlier
    // lines.
    std::ifstream in(m_path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::texts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
        // Steps to the third tab, behind which the text begins. In "a\tb\tc\thi" the tabs are at
        // 1, 3 and 5, so the text starts at 6 and may hold further tabs itself.
        size_t tab = 0;
        for (int i = 0; i < 3 && tab != std::string::npos; ++i)
            tab = line.find('\t', tab ? tab + 1 : 0);
        // A line with fewer than three tabs has no text field and is passed over.
        if (tab == std::string::npos) continue;
        std::string text = line.substr(tab + 1);
        if (text.compare(0, prefix.size(), prefix) == 0) out.push_back(text);
    }
    return out;
}

Verdict Verdict::block(const char* threat) {
    Verdict v;
    v.record.type = 1;
    v.record.clean = false;
    if (threat) {
        v.threat = threat;
        v.record.threatName = v.threat.c_str();
    }
    v.record.ruleID = 77;
    return v;
}

Verdict Verdict::clean() {
    Verdict v;
    v.record.type = 1;
    v.record.clean = true;
    return v;
}

// The callbacks receive this recorder's address, so it must stay in place and alive for as long as
// they can be called. A copy of it would record nothing.
void Recorder::attach(QOV::BusinessLogicHelper& helper, bool ip, bool url, bool block,
                      bool translate) {
    if (ip) helper.registerLYRIPCallback(&Recorder::onIP, this);
    if (url) helper.registerLYRUrlCallback(&Recorder::onURL, this);
    if (block) helper.registerBlockCallback(&Recorder::onBlock, this);
    if (translate) helper.registerTranslateCallback(&Recorder::onTranslate, this);
}

void Recorder::attach(void* engine, bool ip, bool url, bool block, bool translate) {
    if (ip) QOVregisterLYRIPCallback(engine, &Recorder::onIP, this);
    if (url) QOVregisterLYRUrlCallback(engine, &Recorder::onURL, this);
    if (block) QOVregisterBlockCallback(engine, &Recorder::onBlock, this);
    if (translate) QOVregisterTranslateCallback(engine, &Recorder::onTranslate, this);
}

Engine::Engine(const char* address) : m_handle(newQOVWebEngine()) {
    // A null address leaves the engine without one, for tests that need that state.
    if (address) QOVsetAddress(m_handle, address);
}

Engine::~Engine() {
    deleteQOVWebEngine(m_handle);
}

void Engine::client(const std::string& bytes) {
    QOVclientInput(m_handle, bytes.data(), bytes.size());
}

void Engine::server(const std::string& bytes) {
    QOVserverInput(m_handle, bytes.data(), bytes.size());
}

std::string Engine::toClient() {
    return drainToClient(m_handle, 4096);
}

std::string Engine::toServer() {
    return drainToServer(m_handle, 4096);
}

void Engine::verdict(uint32_t token, const Verdict& v) {
    QOVscan_result(m_handle, token, v.get());
}

bool Recorder::onIP(void* context, uint32_t token, const char* address) {
    auto* r = static_cast<Recorder*>(context);
    // The address is copied into the Lookup's string, so the record does not depend on the
    // caller's buffer. An address lookup has no proxy flag and stores false.
    r->ipLookups.push_back({token, address, false});
    return r->answer;
}

bool Recorder::onURL(void* context, uint32_t token, const char* url, bool viaProxy) {
    auto* r = static_cast<Recorder*>(context);
    r->urlLookups.push_back({token, url, viaProxy});
    return r->answer;
}

bool Recorder::onBlock(void* context, const ScanResults* results, const char* site,
                       const char* referrer) {
    auto* r = static_cast<Recorder*>(context);
    Block b;
    // This copies the struct but not the texts its pointers lead to, so those are copied
    // separately while the call lasts. Null becomes "<null>", which keeps it distinct from an
    // empty text.
    b.results = *results;
    auto copy = [](const char* s) { return s ? std::string(s) : std::string("<null>"); };
    b.threat = copy(results->threatName);
    b.risk = copy(results->riskLevel);
    b.result = copy(results->resultString);
    b.message = copy(results->message);
    // Unlike the texts above, site and referrer must not be null, because they are assigned to
    // strings directly.
    b.site = site;
    b.referer = referrer;
    r->blocks.push_back(b);
    return true;
}

size_t Recorder::onTranslate(void* context, char* buffer, size_t size, const char* languages,
                             const char* key) {
    auto* r = static_cast<Recorder*>(context);
    // The languages are noted before the search, so a request without a translation is recorded
    // too.
    r->translateLanguages.push_back(languages);
    for (const auto& [k, text] : r->translations) {
        if (k == key) {
            // No terminating zero is written; the returned count alone tells the caller how much
            // of the buffer is filled.
            size_t n = std::min(size, text.size());
            std::memcpy(buffer, text.data(), n);
            return n;
        }
    }
    return 0;
}

std::string drain(QOV::Flow& flow, size_t piece) {
    std::string out;
    std::string buf(piece, '\0');
    // A return of 0 is taken as the end, so this empties the flow whatever the piece size.
    for (size_t n; (n = flow.output(buf.data(), piece)) > 0;) out.append(buf.data(), n);
    return out;
}

namespace {

// An output that gives nothing while bytes are counted as available ends the
// pump rather than spinning it.
std::string pump(void* engine, size_t piece, size_t (*available)(void*),
                 size_t (*output)(void*, char*, size_t)) {
    std::string out;
    std::string buf(piece, '\0');
    // The count is asked again each round because taking output changes it. With 10000 bytes
    // available and pieces of 4096, the rounds take 4096, 4096 and 1808.
    while (size_t n = available(engine)) {
        size_t got = output(engine, buf.data(), std::min(n, piece));
        if (got == 0) break;
        out.append(buf.data(), got);
    }
    return out;
}

}  // namespace

std::string drainToClient(void* engine, size_t piece) {
    return pump(engine, piece, QOVclientBytesAvailable, QOVclientOutput);
}

std::string drainToServer(void* engine, size_t piece) {
    return pump(engine, piece, QOVserverBytesAvailable, QOVserverOutput);
}

}  // namespace chaintest
