/*
 * Feeds recorded bytes to the engine and moves its output into two strings until it has no more to
 * give. The engine's callbacks only log a line and queue a verdict in pending_; deliverDue hands
 * the verdicts back later, outside the callback, and pump runs again because an answer may release
 * more output. current_ ties each verdict to the record that caused it, which is how --defer holds
 * it back. Engine exceptions become event lines, and the replay goes on.
 */
#include "replay/Replayer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace replay {
namespace {

constexpr size_t kPumpBuffer = 65536;
constexpr const char* kThreat = "Replay/Block";
// An engine that hands out far more than it was given is looping; stop it.
constexpr uint64_t kMaxOutputSlack = uint64_t{64} << 20;

}  // namespace

std::string escapeField(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // The byte is taken as unsigned so that values above 127 compare and index correctly: 0xE9 has
    // the digits 14 and 9 and becomes \xe9. A space passes unchanged.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c > 0x7e) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Replayer::EngineDeleter::operator()(void* engine) const {
    deleteQOVWebEngine(engine);
}

// Both references are kept, so the options and the stream must outlive the Replayer. The engine is
// given `this` as callback context, so the object must stay where it is.
Replayer::Replayer(const Options& options, std::ostream& events)
    : options_(options), events_(events), engine_(newQOVWebEngine()) {
    guarded([&] { QOVsetAddress(engine_.get(), options_.address.c_str()); });
    if (options_.callbacks) registerCallbacks();
}

Replayer::~Replayer() = default;

void Replayer::registerCallbacks() {
    void* e = engine_.get();
    guarded([&] {
        QOVregisterLYRIPCallback(e, onIPLookup, this);
        QOVregisterLYRUrlCallback(e, onURLLookup, this);
        QOVregisterScanCallback(e, onScan, this, 0);
        QOVregisterTranslateCallback(e, onTranslate, this);
        QOVregisterBlockCallback(e, onBlock, this);
    });
}

// Only the engine's own exception type is caught; others pass through. After a caught one the
// result is value-initialised, so a byte count reads as 0 and drain reports that nothing moved.
template <class F>
auto Replayer::guarded(F call) -> decltype(call()) {
    try {
        return call();
    } catch (const QOV::WebEngineException& e) {
        event(std::string("exception ") + escapeField(e.what()));
    }
    return decltype(call())();
}

void Replayer::event(std::string_view line) {
    events_ << line << '\n';
}

bool Replayer::onIPLookup(void* self, uint32_t token, const char* address) {
    auto* r = static_cast<Replayer*>(self);
    std::string_view a = address ? address : "";
    r->event("ip-lookup " + std::to_string(token) + " " + escapeField(a));
    // current_ is the record being played, so the stored index never falls from one queue entry to
    // the next. deliverDue relies on that when it looks at the front alone.
    r->pending_.push_back(
        {token, 2, !(r->options_.blockIp && a == *r->options_.blockIp), r->current_});
    return true;
}

bool Replayer::onURLLookup(void* self, uint32_t token, const char* url, bool viaProxy) {
    auto* r = static_cast<Replayer*>(self);
    std::string_view u = url ? url : "";
    r->event("url-lookup " + std::to_string(token) + " " + escapeField(u) +
             (viaProxy ? " 1" : " 0"));
    bool block = r->options_.blockUrl && u.find(*r->options_.blockUrl) != std::string_view::npos;
    r->pending_.push_back({token, 1, !block, r->current_});
    return true;
}

bool Replayer::onScan(void* self, uint32_t token, const char* data, uint64_t length,
                      const char* url) {
    auto* r = static_cast<Replayer*>(self);
    r->event("scan " + std::to_string(token) + " " + std::to_string(length) + " " +
             escapeField(url ? url : ""));
    bool block = false;
    // Without a body there is nothing to search, and the verdict stays clean. The view below is
    // used only during this call.
    if (r->options_.blockScan && data != nullptr) {
        std::string_view body(data, length);
        block = body.find(*r->options_.blockScan) != std::string_view::npos;
    }
    r->pending_.push_back({token, 0, !block, r->current_});
    return true;
}

bool Replayer::onBlock(void* self, const ScanResults* results, const char* site,
                       const char* referrer) {
    auto* r = static_cast<Replayer*>(self);
    const char* threat = results && results->threatName ? results->threatName : "";
    r->event("block " + escapeField(site ? site : "") + " " +
             escapeField(referrer ? referrer : "") + " " + escapeField(threat));
    return true;
}

// Copies at most `size` bytes, adds no terminator and returns the count: the key "Title" with room
// for 4 gives "[Tit" and 4. It writes no event line.
size_t Replayer::onTranslate(void*, char* buffer, size_t size, const char*, const char* key) {
    if (buffer == nullptr || key == nullptr) return 0;
    std::string text = std::string("[") + key + "]";
    size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    return n;
}

void Replayer::play(const std::vector<Record>& records) {
    for (current_ = 0; current_ < records.size(); ++current_) {
        const Record& rec = records[current_];
        switch (rec.kind) {
            case Record::Kind::Client:
                feed(Side::Client, rec.bytes);
                break;
            case Record::Kind::Server:
                feed(Side::Server, rec.bytes);
                break;
            case Record::Kind::ClientEnd:
                guarded([&] { QOVclientEos(engine_.get()); });
                break;
            case Record::Kind::ServerEnd:
                guarded([&] { QOVserverEos(engine_.get()); });
                break;
        }
        pump();
        // With --defer, a verdict asked for during record 3 is due once record 4 has been fed and
        // pumped. What this second pump brings up carries the current index and waits for the next
        // record.
        if (options_.defer && deliverDue(current_)) pump();
    }
    // Whatever is still awaited is answered now, until the engine asks for nothing more.
    while (deliverDue(SIZE_MAX)) pump();
}

void Replayer::feed(Side side, std::string_view bytes) {
    size_t piece = options_.segment ? options_.segment : std::max<size_t>(bytes.size(), 1);
    while (!bytes.empty()) {
        std::string_view part = bytes.substr(0, piece);
        bytes.remove_prefix(part.size());
        // Counted before the bytes are offered, because pump measures the output against this
        // total.
        fed_ += part.size();
        while (!part.empty()) {
            size_t taken = 0;
            // guarded is not used here: its 0 after an exception would look like a refusal.
            try {
                taken = side == Side::Client
                            ? QOVclientInput(engine_.get(), part.data(), part.size())
                            : QOVserverInput(engine_.get(), part.data(), part.size());
            } catch (const QOV::WebEngineException& e) {
                // The engine gave up on these bytes and said so; that is not a refusal.
                event(std::string("exception ") + escapeField(e.what()));
                taken = part.size();
            }
            // The count comes from the engine; the limit keeps remove_prefix within the part.
            taken = std::min(taken, part.size());
            part.remove_prefix(taken);
            pump();
            if (taken == 0) break;
        }
        // Zero unless the engine took nothing on an offer. If it takes 4 of 10 bytes and then
        // none, 6 are added; the next piece is still offered.
        refused_ += part.size();
    }
}

void Replayer::pump() {
    for (;;) {
        bool moved = drain(Side::Client);
        // drain stands before `||` so that it runs even when the other side has moved.
        moved = drain(Side::Server) || moved;
        if (!options_.defer) moved = deliverDue(SIZE_MAX) || moved;
        if (!moved) return;
        if (toClient_.size() + toServer_.size() > fed_ + kMaxOutputSlack)
            throw std::runtime_error("the engine hands out far more than it was given");
    }
}

bool Replayer::drain(Side side) {
    void* e = engine_.get();
    size_t available = guarded([&] {
        return side == Side::Client ? QOVclientBytesAvailable(e) : QOVserverBytesAvailable(e);
    });
    if (available == 0) return false;
    char buffer[kPumpBuffer];
    // One call moves at most one buffer; pump comes back for the rest.
    size_t cap = std::min(available, sizeof buffer);
    size_t n = guarded([&] {
        return side == Side::Client ? QOVclientOutput(e, buffer, cap)
                                    : QOVserverOutput(e, buffer, cap);
    });
    // Keeps append inside the buffer whatever count the engine returned. A count of 0 ends in
    // false, so bytes announced but not handed out cannot keep pump going.
    n = std::min(n, cap);
    (side == Side::Client ? toClient_ : toServer_).append(buffer, n);
    return n > 0;
}

bool Replayer::deliverDue(size_t beforeRecord) {
    bool any = false;
    while (!pending_.empty() && pending_.front().issuedAt < beforeRecord) {
        Verdict v = pending_.front();
        // The entry is copied and removed before the engine is called, since that call may run a
        // callback that adds to the queue.
        pending_.pop_front();
        ScanResults results{};
        results.type = v.type;
        results.clean = v.clean;
        results.threatName = v.clean ? nullptr : kThreat;
        guarded([&] { QOVscan_result(engine_.get(), v.token, &results); });
        any = true;
    }
    return any;
}

}  // namespace replay
