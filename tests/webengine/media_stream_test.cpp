// The media-stream policy around the content-scan policy, through a whole engine.
#include <gtest/gtest.h>

#include <memory>

#include "content_policy_harness.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/policy/StreamingBusinessLogic.h"
#include "webengine/qov_web_engine.h"

using namespace contenttest;

namespace {

constexpr size_t kExamine = QOV::StreamingBusinessLogic::kExamineSize;

class MediaStream : public testing::Test {
  protected:
    // Runs before each test, which puts the rules back after the test that points the path at a
    // missing file.
    void SetUp() override { QOVsetMagicPath(ZELMOR_SOURCE_DIR "/resources/magic/magic.mime"); }
};

std::string flvBody(size_t n) {
    // The length is given because the literal holds zero bytes, and without it the string would
    // end at the first. n must be at least these 13 bytes, or the subtraction below wraps around.
    std::string b("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
    return b + filler(n - b.size());
}

std::string mpegBody(size_t n) {
    // A frame is 417 bytes, 4 of header and 413 of filling. Whole frames are added until n is
    // reached and the last is cut: 12288 bytes take 30 frames, or 12510 bytes, before the resize.
    std::string frame("\xff\xfb\x90\x64", 4);
    std::string b;
    while (b.size() < n) b += frame + std::string(413, '\x55');
    b.resize(n);
    return b;
}

std::string binaryBody(size_t n) {  // no rule knows it: application/octet-stream
    std::string b;
    // The values lie between 0x80 and 0xf7, so no byte is ASCII. As 7 and 120 share no factor, 120
    // different bytes pass before the pattern repeats.
    for (size_t i = 0; b.size() < n; ++i) b += static_cast<char>(0x80 + (i * 7) % 120);
    return b;
}

struct Case {
    const char* name;
    std::string requestHeaders;
    std::string responseHeaders;
    std::string body;
    bool released;
};

std::vector<Case> cases() {
    // Three times the examined size: one part to reach the decision, two to show that a released
    // stream goes on flowing.
    const size_t n = 3 * kExamine;
    const std::string mms = "Content-Type: application/x-mms-framed\r\n";
    const std::string player = "User-Agent: NSPlayer/12.00.19041\r\n";
    // Near misses stand beside the rows that pass. The flv rows need both the type and the bytes,
    // while icy-name makes up for unknown bytes in "mpeg joined mid-frame". A Content-Disposition
    // on flv or a parameter on audio/mpeg keeps the body held, and mms needs the Server field as
    // well as the player.
    return {
        {"flv", "", "Content-Type: video/x-flv\r\n", flvBody(n), true},
        {"flv as application/flv", "", "Content-Type: application/flv\r\n", flvBody(n), true},
        {"flv with Content-Disposition", "",
         "Content-Type: video/x-flv\r\nContent-Disposition: attachment; filename=a.flv\r\n",
         flvBody(n), false},
        {"flv type, other bytes", "", "Content-Type: video/x-flv\r\n", filler(n), false},
        {"mpeg with icy-name", "", "Content-Type: audio/mpeg\r\nicy-name: Radio\r\n", mpegBody(n),
         true},
        {"mpeg joined mid-frame", "", "Content-Type: audio/mpeg\r\nicy-name: Radio\r\n",
         binaryBody(n), true},
        {"mpeg without icy-name", "", "Content-Type: audio/mpeg\r\n", mpegBody(n), false},
        {"mpeg with a parameter", "", "Content-Type: audio/mpeg; rate=44100\r\nicy-name: Radio\r\n",
         mpegBody(n), false},
        {"mms", player, mms + "Server: Cougar/9.01.01.3862\r\n", binaryBody(n), true},
        {"mms from Rex", player,
         "Content-Type: application/vnd.ms.wms-hdr.asfv1\r\nServer: Rex/12.0\r\n", binaryBody(n),
         true},
        {"mms without Server", player, mms, binaryBody(n), false},
        {"mms, other player", "User-Agent: curl/7.88\r\n", mms + "Server: Cougar/9.01\r\n",
         binaryBody(n), false},
        {"rtsp tunnel", "Accept: application/x-rtsp-tunnelled\r\nUser-Agent: AVTECH cam\r\n",
         "Content-Type: application/x-rtsp-tunnelled\r\n", binaryBody(n), true},
        {"rtsp tunnel, other agent", "Accept: application/x-rtsp-tunnelled\r\nUser-Agent: VLC\r\n",
         "Content-Type: application/x-rtsp-tunnelled\r\n", binaryBody(n), false},
    };
}

// A never-ending answer: once 4096 body bytes are held, a stream flows and is
// never scanned; anything else stays held.
TEST_F(MediaStream, StreamsFlowOthersStayHeld) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        PolicyEngine e;
        e.client(get("/live", c.requestHeaders));
        // The head is made with an empty body, so that the body can be cut at the exact byte that
        // brings on the examination.
        std::string head = response("200 OK", c.responseHeaders + "Connection: close\r\n", "");
        e.server(head + c.body.substr(0, kExamine - 1), 1 << 20);
        EXPECT_EQ(e.available(), 0u) << "4095 body bytes are not examined";
        e.server(c.body.substr(kExamine - 1, 1));
        if (!c.released) {
            EXPECT_EQ(e.available(), 0u);
            EXPECT_EQ(e.take(), "");
            continue;
        }
        EXPECT_EQ(e.available(), kExamine);
        e.take();
        EXPECT_EQ(e.received, head + c.body.substr(0, kExamine));
        e.server(c.body.substr(kExamine));
        // Asked before serverEos: once released, the stream must not wait for the end of the
        // answer.
        EXPECT_GT(e.available(), 0u);
        e.serverEos();
        e.take();
        EXPECT_EQ(e.received, head + c.body);
        EXPECT_TRUE(e.scans().empty());
    }
}

TEST_F(MediaStream, ReleasedDownloadIsNeverScanned) {
    PolicyEngine e;
    e.client(get("/clip.flv"));
    std::string body = flvBody(40000);
    std::string answer =
        response("200 OK", "Content-Type: video/x-flv\r\nContent-Length: 40000\r\n", body);
    for (size_t at = 0; at < answer.size(); at += 1460) {
        e.server(answer.substr(at, 1460));
        e.take();
    }
    // No serverEos was sent: the Content-Length alone ends this answer, and the client must have
    // all of it.
    EXPECT_EQ(e.received, answer);
    EXPECT_TRUE(e.scans().empty());
}

TEST_F(MediaStream, WithoutRulesNoStreamIsRecognisedByItsBytes) {
    // The type and the kind of body are those of the "flv" row, which is released; without rules
    // the bytes cannot bear out the type, so the body stays held.
    QOVsetMagicPath("/nonexistent/magic.mime");
    PolicyEngine e;
    e.client(get("/live"));
    e.server(response("200 OK", "Content-Type: video/x-flv\r\nConnection: close\r\n",
                      flvBody(2 * kExamine)));
    EXPECT_EQ(e.available(), 0u);
}

TEST_F(MediaStream, NothingHeldNothingExamined) {
    // Without a scan callback, head and body are available at once, though 1000 body bytes are
    // well short of kExamine.
    PolicyEngine e(EngineOptions{.scanCallback = false});
    e.client(get("/live"));
    std::string answer =
        response("200 OK", "Content-Type: video/x-flv\r\nConnection: close\r\n", flvBody(1000));
    e.server(answer);
    EXPECT_EQ(e.available(), answer.size());
}

TEST_F(MediaStream, NoChainNoRightHand) {
    QOV::BusinessLogicHelper helper;
    QOV::StreamingBusinessLogic policy(helper);
    // A try block and not EXPECT_THROW, as the message is compared too.
    try {
        (void)policy.right();
        FAIL();
    } catch (const QOV::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "StreamingBusinessLogic has no chain");
    }
    EXPECT_THROW((void)policy.left().hasOutput(), QOV::WebEngineException);
}

}  // namespace
