// The bus value reader on messages of any signature and content: whatever a peer on
// the bus may send reaches readToken, readArray, readVariant, a client connection's
// reply reader, a service's reading of a call before it serves it and the reading of
// a distributed notification's body. The input chooses the message (a call's
// arguments, a reply or error from the service or from a stranger, bare values, a
// call as a service serves it, a notice) and, element by element, its types and
// contents.
//
// Besides "no crash" the target checks:
// - a value of the value model no deeper than kMaxDepth is read, never refused;
// - what was read and can be sent again is read back the same;
// - a reply is taken only from the service, with its token, and then answers the
//   value that was sent; every refusal is a dobj::Exception;
// - arguments a protocol accepts are still accepted once coerced;
// - a call is served only with a token its signer accepts, a selector of the
//   protocol, no reply asked of a one-way one and arguments of the selector's types;
//   a well-formed call is served;
// - a well-formed notice within the bound is read whole, with the entries sent; one
//   entry larger than the bound gets the notice dropped.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "common/BusMessages.h"
#include "common/FuzzInput.h"
#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/Service.h"

using foundation::Array;
using foundation::Value;
using fuzz::busText;
using fuzz::FuzzInput;
using fuzz::kServiceToken;
using fuzz::newCall;
using fuzz::seal;

namespace {

namespace dobj = foundation::dobj;

constexpr int kMaxContainers = 80;  // beyond every limit the reader and the bus daemon set
constexpr size_t kMaxElements = 3000;

// A protocol with one selector per argument type, so that every check and coercion
// meets whatever was read.
const dobj::Protocol& protocol() {
    using dobj::Type;
    static const dobj::Protocol p(
        "FuzzProtocol",
        {{"object:", {{Type::Object}}, Type::Object},
         {"string:", {{Type::String}}, Type::String},
         {"array:", {{Type::Array}}, Type::Array},
         {"dictionary:", {{Type::Dictionary}}, Type::Dictionary},
         {"data:", {{Type::Data}}, Type::Data},
         {"integer:", {{Type::Integer}}, Type::Integer},
         {"float:double:", {{Type::Float}, {Type::Double}}, Type::Double},
         {"bool:", {{Type::Bool}}, Type::Bool},
         {"set:forKey:sender:", {{Type::Object}, {Type::String}, {Type::String}}, Type::Void},
         {"post:", {{Type::Object}}, Type::Void, true}});
    return p;
}

// What a generated value is to the reader: whether it is of the value model, and
// how many levels of collections deep its deepest element lies.
struct Shape {
    bool model = true;
    int levels = 0;
};

class Writer {
  public:
    Writer(sd_bus_message* m, FuzzInput& in) : m_(m), in_(in) {}

    // One complete type. Most choices are forms of the value model, so that the
    // reader's own paths are reached often; the rest are anything the bus carries.
    std::string type(int depth) {
        static const char* const kLeaves[] = {"g", "b", "x", "d", "s", "ay", "(d)",  //
                                              "y", "n", "q", "i", "u", "t",  "o",   "a{ss}"};
        unsigned pick = in_.byte();
        if (depth >= kMaxContainers) return "s";
        switch (pick % 12) {
            case 0:
            case 1:
                return kLeaves[in_.below(std::size(kLeaves))];
            case 2:
                return "v";
            case 3:
                return "av";
            case 4:
                return "a{sv}";
            case 5:
                return kLeaves[in_.below(7)];
            case 6:
                return "a" + type(depth + 1);
            case 7: {
                std::string fields;
                for (size_t n = 1 + in_.below(3); n > 0; --n) fields += type(depth + 1);
                return "(" + fields + ")";
            }
            case 8: {
                static const char kKeys[] = "sybxuo";
                return std::string("a{") + kKeys[in_.below(6)] + type(depth + 2) + "}";
            }
            default:
                return kLeaves[pick % 7];
        }
    }

    // Appends one value of the complete type starting at sig[i]; advances i.
    Shape value(const std::string& sig, size_t& i, int depth) {
        if (++elements_ > kMaxElements) failed_ = true;
        if (failed_ || i >= sig.size()) return failWith();
        char t = sig[i++];
        switch (t) {
            case 'y': {
                uint8_t v = in_.byte();
                return basic(t, &v, false);
            }
            case 'b': {
                int v = in_.byte() & 1;
                return basic(t, &v, true);
            }
            case 'n':
            case 'q': {
                uint16_t v = in_.number<uint16_t>();
                return basic(t, &v, false);
            }
            case 'i':
            case 'u': {
                uint32_t v = in_.number<uint32_t>();
                return basic(t, &v, false);
            }
            case 'x': {
                int64_t v = in_.number<int64_t>();
                return basic(t, &v, true);
            }
            case 't': {
                uint64_t v = in_.number<uint64_t>();
                return basic(t, &v, false);
            }
            case 'd': {
                double v = in_.number<double>();
                return basic(t, &v, true);
            }
            case 's': {
                std::string v = busText(in_.piece(40));
                return basic(t, v.c_str(), true);
            }
            case 'o': {
                std::string v = "/p" + std::to_string(in_.byte());
                return basic(t, v.c_str(), false);
            }
            case 'g': {
                std::string v = in_.flag() ? type(depth) : std::string();
                if (v.size() > 255) v.clear();
                return basic(t, v.c_str(), true);
            }
            case 'v': {
                std::string inner = type(depth + 1);
                if (!check(sd_bus_message_open_container(m_, 'v', inner.c_str())))
                    return failWith();
                size_t j = 0;
                Shape s = value(inner, j, depth + 1);
                check(sd_bus_message_close_container(m_));
                // Only the value model's own signatures are values to the reader.
                static const char* const kModel[] = {"g",  "b",   "x",  "d",    "s",
                                                     "ay", "(d)", "av", "a{sv}"};
                bool known = false;
                for (const char* k : kModel) known |= inner == k;
                s.model = s.model && known;
                return s;
            }
            case 'a':
                return array(sig, i, depth);
            case '(': {
                size_t end = closing(sig, i - 1);
                std::string fields = sig.substr(i, end - i);
                if (!check(sd_bus_message_open_container(m_, 'r', fields.c_str())))
                    return failWith();
                Shape s;
                s.model = fields == "d";
                while (i < end && !failed_) value(sig, i, depth + 1);
                i = end + 1;
                check(sd_bus_message_close_container(m_));
                return s;
            }
            default:
                return failWith();
        }
    }

    bool failed() const { return failed_; }

  private:
    Shape array(const std::string& sig, size_t& i, int depth) {
        size_t elemStart = i;
        size_t elemEnd = sig[i] == '{' ? closing(sig, i) + 1 : skip(sig, i);
        std::string elem = sig.substr(elemStart, elemEnd - elemStart);
        i = elemEnd;
        if (!check(sd_bus_message_open_container(m_, 'a', elem.c_str()))) return failWith();
        Shape s;
        s.model = elem == "v" || elem == "{sv}" || elem == "y";
        size_t count = in_.below(7);
        if (elem == "y") count = in_.below(40);
        int deepest = -1;
        for (size_t n = 0; n < count && !failed_; ++n) {
            Shape e;
            if (elem[0] == '{') {
                std::string kv = elem.substr(1, elem.size() - 2);
                if (!check(sd_bus_message_open_container(m_, 'e', kv.c_str()))) break;
                size_t j = 0;
                value(kv, j, depth + 2);
                e = value(kv, j, depth + 2);
                check(sd_bus_message_close_container(m_));
            } else {
                size_t j = 0;
                e = value(elem, j, depth + 1);
            }
            if (elem != "y") s.model = s.model && e.model;
            deepest = std::max(deepest, e.levels);
        }
        check(sd_bus_message_close_container(m_));
        if (elem != "y" && deepest >= 0) s.levels = deepest + 1;
        return s;
    }

    Shape basic(char t, const void* p, bool model) {
        check(sd_bus_message_append_basic(m_, t, p));
        Shape s;
        s.model = model;
        return s;
    }

    Shape failWith() {
        failed_ = true;
        return Shape{false, 0};
    }

    bool check(int r) {
        if (r < 0) failed_ = true;
        return r >= 0;
    }

    // The end of the complete type at sig[i].
    static size_t skip(const std::string& sig, size_t i) {
        if (i >= sig.size()) return sig.size();
        if (sig[i] == 'a') return sig[i + 1] == '{' ? closing(sig, i + 1) + 1 : skip(sig, i + 1);
        if (sig[i] == '(') return closing(sig, i) + 1;
        return i + 1;
    }
    // The bracket that closes the one at sig[open].
    static size_t closing(const std::string& sig, size_t open) {
        int level = 0;
        for (size_t k = open; k < sig.size(); ++k) {
            if (sig[k] == '(' || sig[k] == '{') ++level;
            if (sig[k] == ')' || sig[k] == '}') {
                if (--level == 0) return k;
            }
        }
        return sig.size();
    }

    sd_bus_message* m_;
    FuzzInput& in_;
    size_t elements_ = 0;
    bool failed_ = false;
};

// Values equal as the bus carries them: a NaN read back is the same NaN.
bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Real: {
            double x = a.asReal(), y = b.asReal();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Value::Kind::Date: {
            double x = a.asDate().seconds, y = b.asDate().seconds;
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Value::Kind::Array: {
            const Array &x = a.asArray(), &y = b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t k = 0; k < x.size(); ++k)
                if (!same(x[k], y[k])) return false;
            return true;
        }
        case Value::Kind::Dictionary: {
            const auto &x = a.asDictionary(), &y = b.asDictionary();
            if (x.size() != y.size()) return false;
            for (auto p = x.begin(), q = y.begin(); p != x.end(); ++p, ++q)
                if (p->first != q->first || !same(p->second, q->second)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

[[noreturn]] void fail(const char* what, const Value& v) {
    std::fprintf(stderr, "%s: %s\n", what, v.description().c_str());
    abort();
}

// Whatever was read and fits the bus is read back the same.
void roundTrip(const Value& v) {
    if (dobj::busDepth(v) > dobj::kMaxBusDepth) return;
    dobj::MessagePtr m = newCall();
    if (dobj::appendVariant(m.get(), v) < 0) fail("a value read could not be sent again", v);
    if (!seal(m.get())) fail("a value read could not be sealed again", v);
    Value back;
    if (dobj::readVariant(m.get(), back) != 1 || !same(v, back)) fail("read back differently", v);
}

// The values at the top of the body, as the input chose them.
struct Body {
    bool token = false;
    bool goodToken = false;
    std::vector<std::string> types;
    std::vector<Shape> shapes;
};

bool writeBody(sd_bus_message* m, FuzzInput& in, Body& body) {
    Writer w(m, in);
    body.token = in.byte() % 4 != 0;
    if (body.token) {
        body.goodToken = in.flag();
        dobj::Token t = kServiceToken;
        size_t size = t.size();
        if (!body.goodToken) {
            size = in.below(20);
            for (auto& b : t) b ^= in.byte();
        }
        std::string bytes(size, '\0');
        for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(t[k % t.size()]);
        if (sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()) < 0) return false;
    }
    for (size_t n = in.below(4); n > 0; --n) {
        std::string sig = in.flag() ? std::string(in.flag() ? "v" : "av") : w.type(0);
        size_t i = 0;
        body.shapes.push_back(w.value(sig, i, 0));
        body.types.push_back(sig);
        if (w.failed()) return false;
    }
    return true;
}

bool readable(const Body& body, size_t k) {
    return k < body.types.size() && body.shapes[k].model &&
           body.shapes[k].levels <= dobj::kMaxDepth &&
           (body.types[k] == "v" || body.types[k] == "av");
}

// A service reading a call: token, arguments, nothing more; then the protocol's checks.
void readCall(FuzzInput& in) {
    dobj::MessagePtr m = newCall();
    Body body;
    if (!writeBody(m.get(), in, body) || !seal(m.get())) return;
    std::vector<uint8_t> token;
    bool haveToken = dobj::readToken(m.get(), token);
    if (body.token && !haveToken) abort();
    // Without a token the service answers with an error and reads no further.
    if (!body.token) return;
    Array args;
    int r = dobj::readArray(m.get(), args);
    if (!body.types.empty() && body.types[0] == "av" && readable(body, 0) && r < 0)
        abort();  // well-formed arguments refused
    if (r < 0) return;
    for (const Value& a : args) roundTrip(a);
    for (const auto& sel : protocol().selectors()) {
        if (!dobj::checkArguments(sel, args).empty()) continue;
        for (size_t k = 0; k < args.size(); ++k)
            if (!dobj::accepts(sel.arguments[k].type, dobj::coerce(sel.arguments[k].type, args[k])))
                fail("coerced argument no longer accepted", args[k]);
    }
}

// A client reading the reply to its call, from the service or from someone else.
void readReply(FuzzInput& in) {
    dobj::MessagePtr call = newCall();
    if (!seal(call.get())) abort();
    bool fromService = in.byte() % 4 != 0;
    bool isError = in.byte() % 4 == 0;
    sd_bus_message* raw = nullptr;
    std::string errorName;
    if (isError) {
        static const char* const kNames[] = {"com.zelmor.Fuzz.Failure",
                                             SD_BUS_ERROR_NO_REPLY,
                                             SD_BUS_ERROR_TIMEOUT,
                                             SD_BUS_ERROR_SERVICE_UNKNOWN,
                                             dobj::errors::kAuthenticationFailed,
                                             "org.example.Error"};
        errorName = kNames[in.below(std::size(kNames))];
        std::string message = busText(in.piece(30));
        sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(errorName.c_str(), message.c_str());
        if (sd_bus_message_new_method_error(call.get(), &raw, &e) < 0) return;
    } else if (sd_bus_message_new_method_return(call.get(), &raw) < 0) {
        abort();
    }
    dobj::MessagePtr reply(raw);
    if (sd_bus_message_set_sender(reply.get(),
                                  fromService ? fuzz::kServiceName : fuzz::kStrangerName) < 0)
        abort();
    Body body;
    if (!writeBody(reply.get(), in, body) || !seal(reply.get())) return;

    bool trusted = fromService && body.token && body.goodToken;
    try {
        Value v = dobj::ConnectionProbe::readReply(fuzz::serviceConnection(), reply.get());
        // Taken: it came from the service, as a value (its token was checked).
        if (isError || !fromService) fail("a reply taken that is not the service's", v);
        roundTrip(v);
        if (readable(body, 0) && body.types[0] == "v") {
            sd_bus_message_rewind(reply.get(), true);
            std::vector<uint8_t> token;
            Value direct;
            if (!dobj::readToken(reply.get(), token) ||
                dobj::readVariant(reply.get(), direct) != 1 || !same(direct, v))
                fail("the reply's value differs from the value read on its own", v);
        }
    } catch (const dobj::Exception& e) {
        if (trusted && !isError && readable(body, 0) && body.types[0] == "v") {
            std::fprintf(stderr, "well-formed reply refused: %s\n", e.what());
            abort();
        }
        // The service's own error, with its token, keeps its name.
        if (trusted && isError && errorName == "com.zelmor.Fuzz.Failure" && e.name() != errorName) {
            std::fprintf(stderr, "error reply renamed: %s\n", e.what());
            abort();
        }
    }
}

// Bare values one after another, as a notice's userInfo entries are read.
void readValues(FuzzInput& in) {
    dobj::MessagePtr m = newCall();
    Body body;
    if (!writeBody(m.get(), in, body) || !seal(m.get())) return;
    if (body.token) {
        std::vector<uint8_t> token;
        if (!dobj::readToken(m.get(), token)) abort();
    }
    for (size_t k = 0;; ++k) {
        Value v;
        int r = dobj::readVariant(m.get(), v);
        if (r != 1) {
            if (readable(body, k) && body.types[k] == "v") abort();  // well-formed value refused
            break;
        }
        roundTrip(v);
    }
}

// A call as a service reads it before serving it, signed or not, to a selector of the
// protocol or to another member, asking for a reply or not.
void serveCall(FuzzInput& in) {
    const auto& selectors = protocol().selectors();
    size_t pick = in.below(selectors.size() + 1);
    const dobj::Selector* named = pick < selectors.size() ? &selectors[pick] : nullptr;
    std::string member = named ? dobj::memberForSelector(named->name) : "unknown_";
    bool expectReply = in.flag();
    fuzz::ServiceTokenDelegate signer;
    bool signed_ = in.byte() % 4 != 0;
    dobj::MessagePtr m = newCall(member.c_str());
    Body body;
    if (sd_bus_message_set_expect_reply(m.get(), expectReply) < 0 ||
        !writeBody(m.get(), in, body) || !seal(m.get()))
        return;
    bool wellFormed = body.token && (body.goodToken || !signed_) && named &&
                      !(named->oneway && expectReply) && body.types.size() == 1 &&
                      body.types[0] == "av" && readable(body, 0);
    try {
        dobj::ServedCall call =
            dobj::readServedCall(m.get(), protocol(), signed_ ? &signer : nullptr);
        if (!body.token || (signed_ && !body.goodToken)) abort();  // served unauthenticated
        if (call.selector != named || (named->oneway && expectReply)) abort();
        if (call.arguments.size() != named->arguments.size()) abort();
        for (size_t k = 0; k < call.arguments.size(); ++k) {
            if (!dobj::accepts(named->arguments[k].type, call.arguments[k]))
                fail("served with an argument of another type", call.arguments[k]);
            roundTrip(call.arguments[k]);
        }
    } catch (const dobj::Exception& e) {
        // A well-formed call is refused only for its arguments' types.
        if (wellFormed && e.name() != dobj::errors::kInvalidArgument) {
            std::fprintf(stderr, "well-formed call refused: %s\n", e.what());
            abort();
        }
        if (wellFormed) {
            // Then the arguments, read on their own, are not what the selector takes.
            sd_bus_message_rewind(m.get(), true);
            std::vector<uint8_t> token;
            Array args;
            if (dobj::readToken(m.get(), token) && dobj::readArray(m.get(), args) >= 0 &&
                dobj::checkArguments(*named, args).empty()) {
                std::fprintf(stderr, "well-formed call refused: %s\n", e.what());
                abort();
            }
        }
    }
}

// A distributed notification's body: (s name, s object, a{sv} userInfo) with values
// of any signature, one of them possibly large; or any body at all.
void readNotice(FuzzInput& in) {
    dobj::MessagePtr m = newCall();
    if (in.byte() % 8 == 0) {
        Body body;
        if (!writeBody(m.get(), in, body) || !seal(m.get())) return;
        dobj::Notification n;
        dobj::readNotification(m.get(), n);
        return;
    }
    Writer w(m.get(), in);
    std::string name = busText(in.piece(40)), object = busText(in.piece(40));
    if (sd_bus_message_append(m.get(), "ss", name.c_str(), object.c_str()) < 0 ||
        sd_bus_message_open_container(m.get(), 'a', "{sv}") < 0)
        abort();
    std::set<std::string> keys;
    bool wellFormed = true, large = false, tooLarge = false;
    for (size_t n = in.below(6); n > 0; --n) {
        std::string key = busText(in.piece(20));
        keys.insert(key);
        if (sd_bus_message_open_container(m.get(), 'e', "sv") < 0 ||
            sd_bus_message_append_basic(m.get(), 's', key.c_str()) < 0)
            abort();
        // Rare, and never from the zeros past the input's end: each costs a megabyte.
        if (in.byte() == 0xff) {
            // Bytes past the bound, or close to it.
            size_t size = dobj::NotificationCenter::kMaxUserInfoBytes + 1 - in.below(4) * 4096;
            std::string bytes(size, static_cast<char>(in.byte()));
            large = true;
            tooLarge |= size > dobj::NotificationCenter::kMaxUserInfoBytes;
            if (sd_bus_message_open_container(m.get(), 'v', "ay") < 0 ||
                sd_bus_message_append_array(m.get(), 'y', bytes.data(), bytes.size()) < 0 ||
                sd_bus_message_close_container(m.get()) < 0)
                abort();
        } else {
            size_t i = 0;
            Shape s = w.value("v", i, 0);
            if (w.failed()) return;
            wellFormed &= s.model && s.levels <= dobj::kMaxDepth;
        }
        if (sd_bus_message_close_container(m.get()) < 0) abort();
    }
    if (sd_bus_message_close_container(m.get()) < 0 || !seal(m.get())) return;
    dobj::Notification n;
    bool read = dobj::readNotification(m.get(), n);
    if (tooLarge && read) abort();  // more than the bound copied
    if (!read) {
        // Without a large entry the notice is far inside the bound.
        if (wellFormed && !large) abort();
        return;
    }
    if (n.name != name || n.object != object) abort();
    if (n.userInfo.size() != keys.size()) abort();
    for (const auto& [key, value] : n.userInfo) {
        if (!keys.count(key)) abort();
        roundTrip(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    switch (in.byte() % 5) {
        case 0:
            readCall(in);
            break;
        case 1:
            readReply(in);
            break;
        case 2:
            readValues(in);
            break;
        case 3:
            serveCall(in);
            break;
        default:
            readNotice(in);
            break;
    }
    return 0;
}
