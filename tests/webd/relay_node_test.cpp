#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "foundation/loop/RunLoop.h"
#include "relay_test_support.h"
#include "support/WaitLimits.h"
#include "webd/relay/QOVNode.h"

namespace webd {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ScriptedEngine;
using test::ScriptedHand;

struct RecordingObserver : QOVNodeObserver {
    std::vector<unsigned> counts;
    int stalls = 0, ends = 0;
    bool inputOver = true;  // the answer to nodeInputIsOver
    void nodeStreamCountDidChange(QOVNode&, unsigned count) override { counts.push_back(count); }
    void nodeOutputDidStall(QOVNode&) override { ++stalls; }
    void nodeMustEndConnection(QOVNode&) override { ++ends; }
    bool nodeInputIsOver(QOVNode&) override { return inputOver; }
    void nodeOutputDidDrain(QOVNode&) override {}
    void nodeDidSpliceInput(QOVNode&) override {}
    void nodeDidSpliceOutput(QOVNode&) override {}
    void nodeIsLingering(QOVNode&) override { ++lingering; }
    int lingering = 0;
};

// A node on one end of a socket pair over a scripted engine; the test holds the peer.
struct NodeOnPair {
    NodeOnPair() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        peer.reset(fds[1]);
        node = QOVNode::withNativeSocketHandle(
            foundation::UniqueFd(fds[0]),
            QOVFilterStream::create(&scripted, QOVFilterStreamType_Client, nullptr), loop);
        node->setObserver(&observer);
        node->open();
    }
    bool runUntil(const std::function<bool()>& done) {
        return loop.runUntil(done, zelmor_test::kHangLimit);
    }

    foundation::RunLoop& loop = foundation::RunLoop::current();
    ScriptedEngine scripted;
    ScriptedHand& engine = scripted.client;
    RecordingObserver observer;
    foundation::UniqueFd peer;
    std::unique_ptr<QOVNode> node;
};

TEST(RelayNode, BytesTheEngineDidNotTakeAreOfferedFirstNextTime) {
    NodeOnPair n;
    n.engine.takeAtMost = 3;
    ASSERT_EQ(::send(n.peer.get(), "abcdefgh", 8, 0), 8);
    ASSERT_TRUE(n.runUntil([&] { return n.engine.taken.size() == 3; }));
    ASSERT_EQ(::send(n.peer.get(), "ij", 2, 0), 2);
    for (int i = 0; i < 4; ++i) n.node->feedFilter();
    ASSERT_TRUE(n.runUntil([&] { return n.engine.taken.size() == 10; }));
    EXPECT_EQ(n.engine.taken, "abcdefghij");
}

// Input the engine does not take waits in the socket and is read once the engine
// takes input again; only input that can reach nobody any more ends reading.
TEST(RelayNode, InputRefusedByTheEnginePausesUnlessItIsOver) {
    for (bool over : {false, true}) {
        SCOPED_TRACE(over ? "over" : "paused");
        LogCapture log;
        NodeOnPair n;
        n.node->setTypeId("localNode");
        n.observer.inputOver = over;
        n.engine.needsInput = false;
        ASSERT_EQ(::send(n.peer.get(), "late", 4, 0), 4);
        ASSERT_TRUE(
            n.runUntil([&] { return over ? !n.node->inputStream() : n.node->inputPaused(); }));
        n.node->feedFilter();
        auto lines = log.texts("Somewhat to our surprise - the filter has stopped accepting data!");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" localNode csc:2 Somewhat"), std::string::npos);
        if (over) {
            EXPECT_EQ(n.node->connectionStreamCount(), 1u);
            EXPECT_EQ(n.observer.counts.back(), 1u);
            continue;
        }
        EXPECT_EQ(n.engine.taken, "");
        EXPECT_EQ(n.node->connectionStreamCount(), 2u);
        n.engine.needsInput = true;
        n.node->feedFilter();
        EXPECT_EQ(n.engine.taken, "late");
        EXPECT_FALSE(n.node->inputPaused());
    }
}

TEST(RelayNode, OutputReportedButNeverHandedOutEndsTheConnection) {
    LogCapture log;
    NodeOnPair n;
    n.engine.reportedAvailable = 5;
    ASSERT_TRUE(n.runUntil([&] { return n.observer.stalls > 0; }));  // the first space event
    while (n.observer.ends == 0 && n.observer.stalls < 10) n.node->feedOutputStream();
    EXPECT_EQ(n.observer.ends, 1);
    EXPECT_EQ(n.observer.stalls, int(kRelayMaxStalledOutputRounds) - 1);
    EXPECT_EQ(log.texts("never hands out").size(), 1u);
    EXPECT_FALSE(n.node->holdsOutputBuffer());
}

TEST(RelayNode, OutputIsWrittenAndTheBufferFreedOnceDrained) {
    NodeOnPair n;
    // More than the socket takes at once: what it leaves is kept and goes out in order.
    std::string sent(200000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + (i * 7 + i / 5120) % 26);
    n.engine.output = sent;
    n.engine.isEos = true;
    auto reader = std::async(std::launch::async, [&] {
        std::string got;
        char buf[65536];
        for (ssize_t r; (r = ::recv(n.peer.get(), buf, sizeof buf, 0)) > 0;)
            got.append(buf, size_t(r));
        n.loop.post([] {});
        return got;
    });
    ASSERT_TRUE(n.runUntil([&] { return n.node->outputStream() == nullptr; }));
    EXPECT_FALSE(n.node->holdsOutputBuffer());
    ::shutdown(n.peer.get(), SHUT_WR);  // lets the reader see the end once the node closes
    n.node->closeBothWays();
    EXPECT_EQ(reader.get(), sent);
}

// A reset reaches both halves: both close and the engine hears of the end once.
TEST(RelayNode, SocketErrorClosesBothHalvesWithOneEndOfStream) {
    NodeOnPair n;
    n.engine.output = std::string(4 << 20, 'y');  // more than the socket takes
    ASSERT_TRUE(n.runUntil([&] { return !n.node->outputStream()->hasSpaceAvailable(); }));
    n.peer.reset();
    ASSERT_TRUE(n.runUntil([&] { return n.node->connectionStreamCount() == 0; }));
    EXPECT_EQ(n.engine.eosCalls, 1);
    std::vector<unsigned> expected = {1u, 2u, 1u, 0u};
    EXPECT_EQ(n.observer.counts, std::vector<unsigned>(expected.begin() + 2, expected.end()));
}

}  // namespace
}  // namespace webd
