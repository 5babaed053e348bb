#include "webengine/WebEngine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "services/log/Logger.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/Time.h"
#include "webengine/content/Statics.h"
#include "webengine/flow/FilterCache.h"

namespace QOV {

namespace {
constexpr size_t kBlock = 4096;
constexpr char kIdentity[] = "ZelmorWebEngine";
constexpr char kFacility[] = "com.zelmor.macbastion";

// What one engine may hold in each direction (bytes taken from one party and not
// yet handed to the other: responses waiting for a verdict or a scan, parked
// bytes). Past the soft bound the side stops needing input until it drains; a
// caller that feeds on regardless ends the connection at the hard bound. The
// bound always leaves room for the largest body held whole for a scan.
constexpr uint64_t kHeldSoftBound = 8u << 20;
constexpr uint64_t kHeldSlack = 1u << 20;

uint64_t heldBytes(uint64_t in, uint64_t out) {
    return in > out ? in - out : 0;
}

int64_t sinceCreated(const Time& t, const Time& created) {
    return t == Time::m_empty ? 0 : (t - created).milliseconds();
}

// Hold periods are timed on every piece, so they are kept as plain microseconds
// of the coarse clock; only the statistics line turns them into milliseconds.
// The clock is the one Time::coarseNow reads, asked here directly so that a
// piece pays for no Time made and taken apart.
int64_t coarseMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Rounded down, as a time's milliseconds are, also for a negative total (the
// time of day may step back).
int64_t floorMilliseconds(int64_t microseconds) {
    return microseconds >= 0 ? microseconds / 1000 : -((-microseconds + 999) / 1000);
}
}  // namespace

class WebEngine::Impl {
  public:
    std::unique_ptr<Transaction> chain = std::make_unique<FilterCache>();
    bool broken = false;
    BusinessLogicHelper businessLogic;
    bool chainCreated = false;
    Time created = Time::now();
    Time firstResponse;
    bool serverSpoke = false;  // firstResponse is set
    Time lastVerdict;
    // Start of the hold period under way, if one is (microseconds of the coarse
    // clock), and the sum of those that ended.
    bool inHold = false;
    int64_t holdStart = 0;
    int64_t timeInCache = 0;
    uint64_t totalBytes = 0;
    // Set when the traffic could be read differently by a server than by us, or
    // went past a parser's bound: from then on nothing passes either way.
    bool ended = false;
    // Byte counts per direction, for the bound on what is held.
    uint64_t clientIn = 0, serverOut = 0, serverIn = 0, clientOut = 0;
    // The client has sent its first bytes: until then server bytes pass straight
    // on (a server-first protocol waits for its greeting to arrive) but do not
    // choose the chain.
    bool clientSpoke = false;
    bool serverBytesPassed = false;

    uint64_t softBound() const {
        return std::max<uint64_t>(kHeldSoftBound, businessLogic.maxContentScanSize() + kHeldSlack);
    }
    bool holdsTooMuch(uint64_t in, uint64_t out) const { return heldBytes(in, out) >= softBound(); }
    void checkHeld(uint64_t in, uint64_t out) {
        if (heldBytes(in, out) > 2 * softBound())
            throw WebEngineException("Too much data held", true);
    }
    // Server bytes taken and not yet handed to the client: a hold period lasts
    // while there are any. Told by the byte counts, not by asking the chain, since
    // it is asked on every piece.
    bool serverBytesHeld() const { return serverIn > clientOut; }
    FilterCache* cache() const {
        return chainCreated ? nullptr : static_cast<FilterCache*>(chain.get());
    }

    ~Impl() {
        // The chain's policies withdraw from the helper as they go: it must still be there.
        chain.reset();
        const Time now = Time::now();
        std::string text =
            "total=" + std::to_string(totalBytes) +
            "bytes, lifetime=" + std::to_string((now - created).milliseconds()) +
            "ms, firstResponse=" + std::to_string(sinceCreated(firstResponse, created)) +
            "ms, businessLogicDelay=" + std::to_string(sinceCreated(lastVerdict, created)) +
            "ms, timeInCache=" + std::to_string(floorMilliseconds(timeInCache)) + "ms";
        char line[512];
        std::snprintf(line, sizeof line, "Finished (%p): %s", static_cast<void*>(&businessLogic),
                      text.c_str());
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", line);
    }

    void end(const WebEngineException& e) {
        ended = true;
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s",
                   ("Ending connection: " + StringUtil::escapeForLog(e.what())).c_str());
    }

    // Asked on every call into the engine; the chain is chosen once, so the
    // common answer is the inline test.
    void createProtocolChain(const char* data, size_t len) {
        if (!chainCreated) chooseProtocolChain(data, len);
    }

    [[gnu::noinline]] void chooseProtocolChain(const char* data, size_t len) {
        Transaction& cache = *chain;
        std::unique_ptr<Transaction> next;
        if (cache.right().hasOutput()) {
            std::string bytes = StringUtil::content(cache.right());
            if (len > 0) bytes.append(data, len);
            next = businessLogic.createProtocolChain(bytes.data(), bytes.size());
        } else if (len > 0) {
            next = businessLogic.createProtocolChain(data, len);
        } else {
            return;
        }
        if (!next) return;
        // Bytes a server sent before any request reached the client unscanned: on
        // HTTP they would be read as a response, so such a connection ends.
        if (serverBytesPassed && businessLogic.choseHTTP())
            throw WebEngineException("Server spoke before the first request", true);
        chainCreated = true;
        char buf[kBlock];
        while (size_t n = cache.right().output(buf, sizeof buf)) next->left().input(buf, n);
        if (!cache.left().needsInput()) next->left().eos();
        while (size_t n = cache.left().output(buf, sizeof buf)) next->right().input(buf, n);
        if (!cache.right().needsInput()) next->right().eos();
        chain = std::move(next);
    }

    // Runs an operation of the chain; a failure that ends the connection is
    // logged and turns the engine off instead of leaving it.
    template <typename Fn, typename R>
    R guarded(Fn fn, R whenEnded) {
        if (ended) return whenEnded;
        try {
            return fn();
        } catch (const WebEngineException& e) {
            if (!e.endsConnection()) throw;
            end(e);
            return whenEnded;
        }
    }
};

namespace {

// What the two directions do alike. Once the connection has ended nothing passes
// either way; until the chain is chosen, asking for bytes tries to choose it.
class EngineHand : public FlowChain {
  public:
    explicit EngineHand(WebEngine::Impl& impl) : m_impl(impl) {}

    void eos() override {
        m_impl.guarded(
            [&] {
                flow().eos();
                return 0;
            },
            0);
    }
    bool hasOutput() const override { return !m_impl.ended && flow().hasOutput(); }
    size_t bytesAvailable() const override {
        return m_impl.guarded(
            [&] {
                m_impl.createProtocolChain(nullptr, 0);
                return flow().bytesAvailable();
            },
            size_t{0});
    }
    size_t size() const override { return m_impl.ended ? 0 : flow().size(); }
    size_t content(char* buf, size_t cap, uint64_t offset) const override {
        return m_impl.ended ? 0 : flow().content(buf, cap, offset);
    }

  protected:
    WebEngine::Impl& m_impl;
};

}  // namespace

class WebEngine::LeftHand final : public EngineHand {
  public:
    explicit LeftHand(Impl& impl) : EngineHand(impl) {}
    Flow& flow() const override { return m_impl.chain->left(); }

    bool needsInput() const override {
        return !m_impl.ended && flow().needsInput() &&
               !m_impl.holdsTooMuch(m_impl.clientIn, m_impl.serverOut);
    }
    // A client that ends its stream while its first bytes are still undecided (a
    // request line cut short, part of a hello) has sent all it will: they never
    // become anything the chain could be chosen by, and nothing is owed to it.
    void eos() override {
        m_impl.guarded(
            [&] {
                flow().eos();
                if (m_impl.cache() != nullptr && m_impl.cache()->right().hasOutput())
                    throw WebEngineException("Client left before its first request was complete",
                                             true);
                return 0;
            },
            0);
    }
    size_t input(const char* data, size_t len) override {
        return m_impl.guarded(
            [&] {
                if (len > 0) m_impl.clientSpoke = true;
                m_impl.createProtocolChain(data, len);
                size_t n = flow().input(data, len);
                m_impl.clientIn += n;
                m_impl.checkHeld(m_impl.clientIn, m_impl.serverOut);
                return n;
            },
            len);
    }
    size_t bytesAvailable() const override {
        return m_impl.guarded(
            [&] {
                m_impl.createProtocolChain(nullptr, 0);
                if (FilterCache* cache = m_impl.cache(); cache && !m_impl.clientSpoke)
                    return cache->clientSide().bytesAvailable();
                return flow().bytesAvailable();
            },
            size_t{0});
    }
    size_t output(char* buf, size_t cap) override {
        return m_impl.guarded(
            [&] {
                size_t n = 0;
                if (FilterCache* cache = m_impl.cache(); cache && !m_impl.clientSpoke) {
                    n = cache->clientSide().output(buf, cap);
                    if (n > 0) m_impl.serverBytesPassed = true;
                } else {
                    n = flow().output(buf, cap);
                }
                if (n > 0) {
                    m_impl.totalBytes += n;
                    m_impl.clientOut += n;
                    if (m_impl.inHold && !m_impl.serverBytesHeld()) {
                        m_impl.timeInCache += coarseMicroseconds() - m_impl.holdStart;
                        m_impl.inHold = false;
                    }
                }
                return n;
            },
            size_t{0});
    }
};

class WebEngine::RightHand final : public EngineHand {
  public:
    explicit RightHand(Impl& impl) : EngineHand(impl) {}
    Flow& flow() const override { return m_impl.chain->right(); }

    bool needsInput() const override {
        return !m_impl.ended && (!m_impl.chain || flow().needsInput()) &&
               !m_impl.holdsTooMuch(m_impl.serverIn, m_impl.clientOut);
    }
    size_t input(const char* data, size_t len) override {
        return m_impl.guarded(
            [&] {
                // Hold periods are timed on every piece: the coarse clock serves them.
                if (len > 0 && !m_impl.serverBytesHeld()) {
                    m_impl.holdStart = coarseMicroseconds();
                    m_impl.inHold = true;
                }
                if (!m_impl.serverSpoke) {
                    m_impl.firstResponse = Time::now();
                    m_impl.serverSpoke = true;
                }
                size_t n = flow().input(data, len);
                m_impl.serverIn += n;
                m_impl.checkHeld(m_impl.serverIn, m_impl.clientOut);
                m_impl.createProtocolChain(nullptr, 0);
                return n;
            },
            len);
    }
    size_t output(char* buf, size_t cap) override {
        return m_impl.guarded(
            [&] {
                size_t n = flow().output(buf, cap);
                m_impl.serverOut += n;
                return n;
            },
            size_t{0});
    }
};

WebEngine::WebEngine() {
    zelmorlogger_open(kIdentity, kFacility);
    m_impl = std::make_unique<Impl>();
    m_left = std::make_unique<LeftHand>(*m_impl);
    m_right = std::make_unique<RightHand>(*m_impl);
    m_client = m_left.get();
    m_server = m_right.get();
}

WebEngine::~WebEngine() {
    m_left.reset();
    m_right.reset();
    m_impl.reset();
    zelmorlogger_close();
}

void WebEngine::scan_result(uint32_t token, const ScanResults& results) {
    m_impl->guarded(
        [&] {
            m_impl->businessLogic.scan_results(token, &results);
            return 0;
        },
        0);
    m_impl->lastVerdict = Time::now();
}

void WebEngine::setAddress(const char* text) {
    Impl& d = *m_impl;
    d.businessLogic.setAddress(text);
    if (!d.chainCreated) return;
    std::unique_ptr<BusinessLogicTransaction> policy = d.businessLogic.createIPBL();
    if (!policy) return;
    policy->chainTransaction(std::move(d.chain));
    d.chain = std::move(policy);
}

void WebEngine::setMagicPath(const char* path) {
    Statics::getStatics().setMagicPath(path);
}

void WebEngine::registerLYRIPCallback(QOVLYRIPLookupFn fn, void* context) {
    m_impl->businessLogic.registerLYRIPCallback(fn, context);
}
void WebEngine::registerLYRUrlCallback(QOVLYRUrlLookupFn fn, void* context) {
    m_impl->businessLogic.registerLYRUrlCallback(fn, context);
}
void WebEngine::registerScanCallback(QOVScanContentFn fn, void* context, uint64_t maximum) {
    m_impl->businessLogic.registerScanCallback(fn, context, maximum);
}
void WebEngine::registerBlockCallback(QOVBlockFn fn, void* context) {
    m_impl->businessLogic.registerBlockCallback(fn, context);
}
void WebEngine::registerTranslateCallback(QOVTranslateFn fn, void* context) {
    m_impl->businessLogic.registerTranslateCallback(fn, context);
}

bool WebEngine::isPassedThrough() const {
    const Impl& d = *m_impl;
    // Held bytes show as output of a hand whatever its policies let go now.
    return d.chainCreated && !d.ended && d.chain->passesThroughForGood() &&
           !m_client->hasOutput() && !m_server->hasOutput();
}

bool WebEngine::isBroken() const {
    return m_impl->broken;
}
BusinessLogicHelper& WebEngine::BLHelper() {
    return m_impl->businessLogic;
}

}  // namespace QOV
