#include "webengine/http/HTTPProtocolHandler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "services/log/Logger.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FilterCache.h"
#include "webengine/flow/SimpleFilter.h"
#include "webengine/http/Request.h"
#include "webengine/http/Response.h"

namespace QOV {

const char* const HTTPProtocolHandler::upgradeHeaderField = "Upgrade";

namespace {

constexpr size_t kBlock = 4096;

// Server bytes that no exchange expects wait in the holding pipe; a server that
// keeps sending them must not grow it without end.
constexpr size_t kMaxParkedBytes = 1 << 20;

// Exchanges one connection may have waiting: past this the client side stops
// needing input until responses drain, so a client that pipelines without end
// (or a server that never answers) cannot grow the list.
constexpr size_t kMaxWaitingExchanges = 64;

void debugLine(const char* message, const char* function, const char* file, int line) {
    std::string text = std::string("XDBGOUT: ") + message + " [" + function + ":" + file + "(" +
                       std::to_string(line) + ")";
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", text.c_str());
}

}  // namespace

struct HTTPProtocolHandler::Impl {
    ScanServices& services;
    // An exchange with what every piece asks of it, got once when it joins the
    // list: its server-side hand (what a transaction's right() answers does not
    // change once it is in the list), its client-side hand where the transaction
    // says it stays the same, the hands that tell whether each side still reads
    // (asked several times per piece: asking them directly skips the policies
    // wrapped around the exchange) and its typed request.
    struct Exchange {
        explicit Exchange(std::unique_ptr<Transaction> transaction)
            : t(std::move(transaction)),
              kept(t->exchangeAnswers()),
              right(kept.right != nullptr ? kept.right : &t->right()) {}
        Transaction& operator*() const { return *t; }
        Transaction* operator->() const { return t.get(); }

        Flow& leftHand() const { return kept.left != nullptr ? *kept.left : t->left(); }

        // A message that has stopped reading never reads again, so the exchange's
        // own reading hands are asked only until they first say no (asked many
        // times per piece). Hands of other kinds are asked every time.
        bool reads(int side) const {
            if (doneReading[side]) return false;
            if (kept.reading[side] == nullptr)
                return (side == 0 ? leftHand() : *right).needsInput();
            if (kept.reading[side]->needsInput()) return true;
            doneReading[side] = true;
            return false;
        }
        // What the reading hands say now, asked without the kept answer.
        bool readsNow(int side) const {
            if (kept.reading[side] != nullptr) return kept.reading[side]->needsInput();
            return (side == 0 ? leftHand() : *right).needsInput();
        }

        // Whether the exchange was a tunnel request: the bytes after it may be
        // anything the tunnel carries.
        bool tunnelRequest() const {
            const Request* request = kept.request;
            return request != nullptr && request->knownMethod() == Request::Method::kConnect;
        }
        bool closesConnection() const {
            return kept.request != nullptr && kept.request->closesConnection();
        }

        std::unique_ptr<Transaction> t;
        ExchangeAnswers kept;
        Flow* right;
        // Both sides had stopped reading when the connection's protocol was last
        // checked, so its response is whole and its code is known for good.
        bool protocolChecked = false;
        // Per side: the exchange's reading hand has said it no longer reads.
        mutable bool doneReading[2] = {false, false};
    };
    // The exchanges in request order: a vector read from `head` on, so that
    // indexing, which every piece does, is one addition. Slots before `head` are
    // empty; they are reused once the list empties and dropped once they are
    // most of it, so the vector stays as long as the pipeline.
    class ExchangeList {
      public:
        bool empty() const { return m_head == m_items.size(); }
        size_t size() const { return m_items.size() - m_head; }
        const Exchange& operator[](size_t i) const { return m_items[m_head + i]; }
        const Exchange& front() const { return m_items[m_head]; }
        const Exchange& back() const { return m_items.back(); }
        Exchange& back() { return m_items.back(); }
        void emplace_back(std::unique_ptr<Transaction> t) { m_items.emplace_back(std::move(t)); }
        void pop_front() {
            m_items[m_head].t.reset();
            if (++m_head == m_items.size()) {
                m_items.clear();
                m_head = 0;
            } else if (m_head >= 16 && m_head * 2 >= m_items.size()) {
                m_items.erase(m_items.begin(), m_items.begin() + static_cast<ptrdiff_t>(m_head));
                m_head = 0;
            }
        }

      private:
        std::vector<Exchange> m_items;
        size_t m_head = 0;
    };
    ExchangeList transactions;
    FilterCache holding;
    // Per side (0 client, 1 server): exchanges before this index no longer need
    // input on that side. A side that has stopped needing input never needs it
    // again, so the search for the input hand does not walk a long pipeline from
    // its start on every piece.
    size_t inputCursor[2] = {0, 0};
    // Per side: exchanges before this index have handed out everything for this
    // side and will get nothing more to hand out (their other side is finished).
    size_t outputCursor[2] = {0, 0};
    // The last exchange purged was a tunnel request (its successor may carry
    // anything).
    bool afterTunnelRequest = false;
    // An exchange whose framing was mended must be the connection's last: once it
    // is done nothing more passes either way.
    bool closeAfterLast = false;
    // Per side (0 client, 1 server): bytes of that party may be parked. Set when
    // bytes go into the holding pipe, cleared when it is found empty, so that the
    // question asked on every piece costs nothing while nothing is parked.
    mutable bool mayHoldParked[2] = {false, false};

    explicit Impl(ScanServices& s) : services(s) {}

    // Bytes of this side's party wait in the holding pipe.
    bool parked(int side) const {
        if (!mayHoldParked[side]) return false;
        // Client bytes go in on the pipe's left and come out on its right.
        if ((side == 0 ? holding.right() : holding.left()).hasOutput()) return true;
        mayHoldParked[side] = false;
        return false;
    }
    void park(int side) { mayHoldParked[side] = true; }

    // Per side, the output hand last chosen (an index, or kNone for the holding
    // pipe), kept until something that can change it happens: the pumps ask for it
    // several times per piece. The choice is the first exchange from the output
    // cursor that has output for the side or still reads the other side; both
    // answers only ever go from yes to no, so it moves only when
    // - the side hands out bytes (its exchange may have handed out its last),
    // - the other side's party sends bytes or ends (its exchange may stop reading),
    // - parked bytes move into an exchange,
    // - an exchange joins a list in which the side had none, or leaves the list.
    // Only this handler's hands move bytes in its exchanges; a verdict changes what
    // an exchange may hand out, never which one's turn it is.
    static constexpr size_t kUnknown = static_cast<size_t>(-2);
    static constexpr size_t kNone = static_cast<size_t>(-1);
    mutable size_t outputChoice[2] = {kUnknown, kUnknown};
    void changed() const { outputChoice[0] = outputChoice[1] = kUnknown; }
    void changed(int side) const { outputChoice[side] = kUnknown; }

    void append(std::unique_ptr<Transaction> t) {
        transactions.emplace_back(std::move(t));
        for (size_t& choice : outputChoice)
            if (choice == kNone) choice = kUnknown;
    }

    // A block page went out in full. It tells the client that the connection
    // closes, so from then on nothing passes either way, whatever else was asked
    // for on it already.
    bool blockPageSent = false;
    // The server sent bytes that no request asked for, outside a tunnel or a
    // change of protocol: they are not an answer to anything the client sent, and
    // nothing it sends later may be read as one. What it framed before them still
    // goes out; then the connection ends.
    bool serverOverran = false;

    // The client ended its stream in the middle of a request (the last exchange's):
    // that request never completes, so once the exchanges before it are done and it
    // has nothing for the client, nothing is left to wait for either way.
    bool clientLeftMidRequest = false;

    // Asked on every call of either hand: while nothing ends the connection, the
    // answer is three flags.
    bool closed() const {
        if (!blockPageSent && !closeAfterLast && !clientLeftMidRequest) [[likely]]
            return false;
        return closedOnceEnding();
    }
    [[gnu::noinline]] bool closedOnceEnding() const {
        return blockPageSent || (closeAfterLast && transactions.empty()) ||
               (clientLeftMidRequest && transactions.size() == 1 &&
                !transactions.front().leftHand().hasOutput());
    }
    void noteClientEnd() {
        clientOpen = false;
        if (transactions.empty()) return;
        const Exchange& last = transactions.back();
        // Only an HTTP exchange has a request to leave; a raw pipe or a tunnel's
        // chain reads to the end of the stream.
        if (last.kept.request != nullptr && last.reads(0)) clientLeftMidRequest = true;
    }

    // Server bytes that no exchange reads may wait for the next one only where the
    // connection is about to carry something else: behind a tunnel request, or
    // after a switch of protocols whose raw pipe is appended once the switching
    // answer has been taken whole.
    bool serverBytesMayWait() const {
        if (transactions.empty()) return afterTunnelRequest;
        const Exchange& last = transactions.back();
        if (last.tunnelRequest()) return true;
        const Response* response = last->httpResponse();
        return response != nullptr && response->statusCode() == 101;
    }
    void overrun() {
        if (serverOverran) return;
        serverOverran = true;
        closeAfterLast = true;
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s",
                   "Server sent bytes no request asked for: the connection ends after the "
                   "answers before them");
    }

    // Whether the client's hand still takes bytes (it stops at its end of stream).
    bool clientOpen = true;

    void noteLast() {
        if (!closeAfterLast && !transactions.empty() && transactions.back().closesConnection())
            closeAfterLast = true;
    }

    // Once a connection is HTTP every request is read as one: what cannot be read
    // so ends the connection. Only behind a tunnel request may the bytes be
    // something else, and then the chain is chosen from them.
    void createTransaction(const char* data, size_t len) {
        auto& list = transactions;
        noteLast();
        if (!clientOpen || closeAfterLast) return;
        if (!list.empty() && list.back().reads(0)) return;
        if (list.size() >= kMaxWaitingExchanges) return;
        const bool tunnel = list.empty() ? afterTunnelRequest : list.back().tunnelRequest();
        std::unique_ptr<Transaction> t;
        Flow& parkedBytes = holding.right();
        const bool clientBytesParked = parked(0);
        if (!tunnel) {
            if (clientBytesParked || len > 0) t = services.createHTTPExchange();
        } else if (clientBytesParked) {
            std::string bytes = StringUtil::content(parkedBytes);
            bytes.append(data, len);
            t = services.createHTTPTransactionChain(bytes.data(), bytes.size());
        } else if (len > 0) {
            t = services.createHTTPTransactionChain(data, len);
        }
        if (t) append(std::move(t));
    }

    // Both run after every piece; the usual answer (the front exchange is still
    // reading its response, the last one has a side still reading or was checked)
    // is told inline, the rest out of line.
    void purge() {
        if (transactions.empty()) return;
        if (outputCursor[0] == 0 && transactions.front().reads(1)) return;
        removeFinished();
    }
    void checkForProtocolChange() {
        if (transactions.empty()) return;
        const Exchange& last = transactions.back();
        if (last.protocolChecked || last.reads(1) || last.reads(0)) return;
        changeOfProtocol();
    }
    void removeFinished();
    void changeOfProtocol();
};

// One side's hand (0 client, 1 server). The side is part of the type, so each
// side's questions have their own call sites, each reaching one kind of hand.
template <int Side>
class HTTPProtocolHandler::SideHand : public Flow {
  public:
    explicit SideHand(Impl& impl) : m_impl(impl) {}

    // This side's hand of an exchange of the list, and the other side's.
    static Flow& flow(const Impl::Exchange& e) {
        if constexpr (Side == 0) return e.leftHand();
        return *e.right;
    }
    static Flow& other(const Impl::Exchange& e) {
        if constexpr (Side == 0) return *e.right;
        return e.leftHand();
    }
    // The same for the holding pipe: this side's party's bytes go in on its
    // side and come out on the other.
    Flow& holdingFlow() const {
        if constexpr (Side == 0) return m_impl.holding.left();
        return m_impl.holding.right();
    }
    Flow& holdingOther() const {
        if constexpr (Side == 0) return m_impl.holding.right();
        return m_impl.holding.left();
    }

    bool needsInput() const override { return open() && !m_impl.closed(); }

    size_t input(const char* data, size_t len) override {
        if (m_impl.closed()) return len;
        const Changes changes(m_impl, kOther);
        size_t taken = 0;
        while (true) {
            if constexpr (Side == 0) m_impl.createTransaction(data + taken, len - taken);
            Flow* found = inputHand();
            if constexpr (Side == 1) {
                if (found == nullptr && !m_impl.serverBytesMayWait()) {
                    m_impl.overrun();
                    return len;  // dropped: never an answer to anything
                }
            }
            if (found == nullptr) m_impl.park(Side);
            Flow& hand = found != nullptr ? *found : holdingFlow();
            size_t n = hand.input(data + taken, len - taken);
            taken += n;
            if (taken == len) {
                m_impl.checkForProtocolChange();
                return len;
            }
            // A message that ends before the offered bytes (a header block closed by
            // CR LF CR) takes none of them but stops needing input: the bytes go to
            // whatever wants them next.
            if (n == 0 && hand.needsInput()) return taken;
        }
    }

    void eos() override {
        const Changes changes(m_impl, kBoth);
        if constexpr (Side == 0) m_impl.noteClientEnd();
        m_open = false;
        Flow* hand = inputHand();
        (hand != nullptr ? *hand : holdingFlow()).eos();
    }

    bool hasOutput() const override {
        if (m_impl.closed()) return false;
        size_t i = outputIndex();
        if (i == kNone) return holdingFlow().hasOutput();
        return flow(m_impl.transactions[i]).hasOutput();
    }
    // The holding pipe is a cache: it never offers bytes to a pump.
    size_t bytesAvailable() const override {
        if (m_impl.closed()) return 0;
        size_t i = outputIndex();
        return i == kNone ? 0 : flow(m_impl.transactions[i]).bytesAvailable();
    }

    size_t output(char* buf, size_t cap) override {
        if (m_impl.closed()) return 0;
        size_t n = 0;
        // Parked bytes never leave the holding pipe toward a party.
        size_t i = outputIndex();
        const Changes changes(m_impl, Side);
        while (n < cap && i != kNone) {
            const Impl::Exchange& t = m_impl.transactions[i];
            Flow& hand = flow(t);
            // Each exchange hands out only what it has released, whatever room the
            // caller offers: an answer held for its verdict stays held although the
            // one before it has just gone out.
            const size_t room = std::min(cap - n, hand.bytesAvailable());
            if (room == 0) break;
            size_t piece = hand.output(buf + n, room);
            if (piece == 0) break;
            n += piece;
            m_impl.changed(Side);
            // The exchanges before this one are done on this side: it stays the
            // output hand while it has output or its other side still reads.
            if constexpr (Side == 0) {
                // Asked once per piece (each ask passes the policies around the
                // answer): whether the answer has more for the client.
                const bool more = hand.hasOutput();
                if (!more && t->answersWithBlockPage()) {
                    m_impl.blockPageSent = true;
                    break;
                }
                if (n < cap && !sideHasOutput(t, &more)) i = outputIndex();
            } else {
                if (n < cap && !sideHasOutput(t)) i = outputIndex();
            }
        }
        m_impl.purge();
        return n;
    }

  protected:
    static constexpr int kOther = 1 - Side;
    static constexpr int kBoth = 2;

    // The output hand of the side an input, an end of stream or an output may
    // have changed is chosen afresh after it (also when it throws).
    struct Changes {
        Changes(const Impl& impl, int side) : m_impl(impl), m_side(side) {}
        ~Changes() {
            if (m_side == kBoth)
                m_impl.changed();
            else
                m_impl.changed(m_side);
        }
        Changes(const Changes&) = delete;
        Changes& operator=(const Changes&) = delete;
        const Impl& m_impl;
        const int m_side;
    };

    bool open() const { return m_open; }

    Impl& m_impl;

  private:
    bool m_open = true;

    static std::string takeAll(Flow& from) {
        std::string bytes;
        char buf[kBlock];
        while (size_t n = from.output(buf, sizeof buf)) bytes.append(buf, n);
        return bytes;
    }

    // Moves all parked bytes of one side into `into`; what it does not take is
    // parked again, in front of nothing, so their order is kept. Out of line: its
    // buffer would put a stack guard on the searches for a hand, asked every piece,
    // while bytes are rarely parked.
    [[gnu::noinline]] void unpark(int side, Flow& parkedOut, Flow& into, Flow& parkIn) const {
        m_impl.changed();
        std::string bytes = takeAll(parkedOut);
        size_t taken = into.input(bytes.data(), bytes.size());
        if (taken < bytes.size()) {
            m_impl.mayHoldParked[side] = true;
            parkIn.input(bytes.data() + taken, bytes.size() - taken);
        }
    }

    // Whether t is this side's input hand; bytes of this side parked meanwhile
    // move into it first. No means for good: it no longer reads this side.
    bool sideNeedsInput(const Impl::Exchange& t) const {
        if (!t.reads(Side)) return false;
        if (!m_impl.parked(Side)) return true;
        unpark(Side, holdingOther(), flow(t), holdingFlow());
        return t.reads(Side);
    }

    // Whether t is this side's output hand: it has output, or its other side still
    // reads (then it keeps its place, so responses go out in request order). Bytes
    // of the other side parked meanwhile move into it first. No means for good:
    // it has handed out everything for this side and its other side is done.
    // `known` is this side's hasOutput() of t when the caller has just asked it.
    bool sideHasOutput(const Impl::Exchange& t, const bool* known = nullptr) const {
        if (!t.reads(kOther)) return known != nullptr ? *known : flow(t).hasOutput();
        if (!m_impl.parked(kOther)) return true;
        unpark(kOther, holdingFlow(), other(t), holdingOther());
        return flow(t).hasOutput() || t.reads(kOther);
    }

    // The exchanges the search passes from the cursor on no longer read this
    // side and never will again, so the cursor moves past them for good.
    // Null stands for the holding pipe.
    Flow* inputHand() {
        auto& list = m_impl.transactions;
        size_t& cursor = m_impl.inputCursor[Side];
        for (size_t i = cursor; i < list.size(); ++i) {
            const Impl::Exchange& t = list[i];
            if (sideNeedsInput(t)) return &flow(t);
            if (i == cursor) ++cursor;  // it answered no: it no longer reads
        }
        return nullptr;
    }

    static constexpr size_t kNone = Impl::kNone;

    // The index of this side's output hand, kNone for the holding pipe. The
    // exchanges it passes from the cursor on have handed out everything for this
    // side and will get nothing more, so the cursor moves past them for good.
    size_t outputIndex() const {
        size_t& choice = m_impl.outputChoice[Side];
        if (choice == Impl::kUnknown) choice = chooseOutput();
        return choice;
    }

    size_t chooseOutput() const {
        auto& list = m_impl.transactions;
        size_t& cursor = m_impl.outputCursor[Side];
        for (size_t i = cursor; i < list.size(); ++i) {
            const Impl::Exchange& t = list[i];
            if (sideHasOutput(t)) return i;
            if (i == cursor) ++cursor;  // it answered no: nothing more will come
        }
        return kNone;
    }
};

class HTTPProtocolHandler::LeftHand final : public HTTPProtocolHandler::SideHand<0> {
  public:
    using SideHand::SideHand;

    bool needsInput() const override {
        if (!SideHand::needsInput()) return false;
        auto& list = m_impl.transactions;
        return list.size() < kMaxWaitingExchanges || list.back().reads(0);
    }

    size_t input(const char* data, size_t len) override {
        size_t taken = SideHand::input(data, len);
        m_impl.noteLast();
        // Nothing can be parked while the flag is down: the size is asked only then.
        if (m_impl.mayHoldParked[0] && m_impl.holding.right().size() > kMaxParkedBytes)
            throw WebEngineException("Too much client data outside any exchange", true);
        return taken;
    }
};

class HTTPProtocolHandler::RightHand final : public HTTPProtocolHandler::SideHand<1> {
  public:
    using SideHand::SideHand;

    bool needsInput() const override { return SideHand::needsInput() && !m_impl.serverOverran; }

    size_t input(const char* data, size_t len) override {
        size_t taken = SideHand::input(data, len);
        if (m_impl.mayHoldParked[1] && m_impl.holding.left().size() > kMaxParkedBytes)
            throw WebEngineException("Too much server data outside any exchange", true);
        return taken;
    }
};

void HTTPProtocolHandler::Impl::removeFinished() {
    auto& list = transactions;
    size_t removed = 0;
    while (!list.empty()) {
        const Exchange& front = list.front();
        // An output cursor past the front (the cursors still count the exchanges
        // removed so far) already says that side of it is done. The client's
        // first: while a response is read it is the one that still needs input.
        if (outputCursor[0] <= removed && (front.reads(1) || front.leftHand().hasOutput())) break;
        if (outputCursor[1] <= removed && (front.reads(0) || front.right->hasOutput())) break;
        if (list.size() == 1) afterTunnelRequest = front.tunnelRequest();
        list.pop_front();
        ++removed;
    }
    if (removed == 0) return;
    changed();
    for (size_t* cursors : {inputCursor, outputCursor})
        for (size_t side = 0; side < 2; ++side)
            cursors[side] = cursors[side] > removed ? cursors[side] - removed : 0;
    // Client bytes parked while the pipeline was full start their exchange now.
    if (parked(0)) createTransaction(nullptr, 0);
}

void HTTPProtocolHandler::Impl::changeOfProtocol() {
    Exchange& last = transactions.back();
    const Response* response = last->httpResponse();
    const int code = response != nullptr ? response->statusCode() : -1;
    // Neither side reads any more, so the answer is the exchange's for good, unless
    // an interim response is still going out ahead of the one that decides.
    if (code < 100 || code > 199) last.protocolChecked = true;
    if (code != 101) return;
    debugLine("Protocol Change", "checkForProtocolChange", __FILE__, __LINE__);
    // The response was read only because the request asked for this protocol;
    // whatever it is, the connection is not HTTP any more.
    if (StringUtil::toLower(response->getFieldValue(upgradeHeaderField)) == "websocket")
        debugLine("Changing to WebSockets", "checkForProtocolChange", __FILE__, __LINE__);
    append(std::make_unique<SimpleFilter>());
}

HTTPProtocolHandler::HTTPProtocolHandler(ScanServices& services)
    : m_impl(std::make_unique<Impl>(services)),
      m_left(std::make_unique<LeftHand>(*m_impl)),
      m_right(std::make_unique<RightHand>(*m_impl)) {}

HTTPProtocolHandler::~HTTPProtocolHandler() = default;

Flow& HTTPProtocolHandler::left() {
    return *m_left;
}
Flow& HTTPProtocolHandler::right() {
    return *m_right;
}

bool HTTPProtocolHandler::keptOutputHandsAgree() const {
    const Impl& d = *m_impl;
    for (int side = 0; side < 2; ++side) {
        const size_t kept = d.outputChoice[side];
        if (kept == Impl::kUnknown) continue;
        // The first exchange from the cursor with output for the side or still
        // reading the other side, asked directly.
        size_t fresh = Impl::kNone;
        for (size_t i = d.outputCursor[side]; i < d.transactions.size(); ++i) {
            const Impl::Exchange& t = d.transactions[i];
            Flow& out = side == 0 ? t.leftHand() : *t.right;
            if (out.hasOutput() || t.readsNow(1 - side)) {
                fresh = i;
                break;
            }
        }
        if (kept != fresh) return false;
    }
    // A reading hand taken for done must still be done.
    for (size_t i = 0; i < d.transactions.size(); ++i)
        for (int side = 0; side < 2; ++side)
            if (d.transactions[i].doneReading[side] && d.transactions[i].readsNow(side))
                return false;
    return true;
}

namespace {
[[noreturn]] void noInformation() {
    throw WebEngineException("Transaction information not available");
}
}  // namespace

URI HTTPProtocolHandler::getUri() const {
    if (m_impl->transactions.empty()) noInformation();
    return m_impl->transactions.front()->getUri();
}

Message* HTTPProtocolHandler::getRequest() {
    if (m_impl->transactions.empty()) noInformation();
    return m_impl->transactions.front()->getRequest();
}

Message* HTTPProtocolHandler::getResponse() {
    if (m_impl->transactions.empty()) noInformation();
    return m_impl->transactions.front()->getResponse();
}

}  // namespace QOV
