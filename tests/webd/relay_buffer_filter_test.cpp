/*
 * Exercises the relay's byte buffer, then the filter streams that stand between a connection and
 * the engine. The buffer tests follow its read and write counts. The stream tests run first over a
 * real engine, where bytes put in through the client stream come out through the server stream,
 * and then over a scripted one whose calls throw. A counting delegate shows which calls announce
 * activity.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "relay_test_support.h"
#include "webd/relay/QOVFilterStream.h"
#include "webd/relay/QOVSHBuffer.h"

namespace webd {
namespace {

using test::LogCapture;
using test::ScriptedEngine;
using test::ScriptedHand;

TEST(RelayBuffer, SpaceComesBackOnlyWhenEverythingIsRead) {
    QOVSHBuffer buffer(5120);
    char* p;
    ASSERT_EQ(buffer.writeBuf(&p), 5120u);
    ASSERT_TRUE(buffer.bytesWritten(5120));
    ASSERT_TRUE(buffer.bytesRead(5000));
    // 120 bytes still wait, so the 5000 already read are not offered for writing again. A writer
    // that sees 0 here has to wait until the reader has taken everything.
    EXPECT_EQ(buffer.writeBuf(nullptr), 0u);
    EXPECT_EQ(buffer.readBuf(nullptr), 120u);
    ASSERT_TRUE(buffer.bytesRead(120));
    EXPECT_EQ(buffer.writeBuf(nullptr), 5120u);
    EXPECT_EQ(QOVSHBuffer().bufLength(), 4096u);
}

TEST(RelayBuffer, CountsPastWhatWaitsOrFitsAreRefused) {
    QOVSHBuffer buffer(16);
    EXPECT_FALSE(buffer.bytesWritten(17));
    ASSERT_TRUE(buffer.bytesWritten(10));
    EXPECT_FALSE(buffer.bytesWritten(7));
    EXPECT_FALSE(buffer.bytesRead(11));
    // The refused calls changed nothing: of 16 bytes, 10 still wait and 6 are free, which is why 7
    // more did not fit and 11 could not be read.
    EXPECT_EQ(buffer.readBuf(nullptr), 10u);
    EXPECT_EQ(buffer.writeBuf(nullptr), 6u);
}

// One delegate can serve both streams of a test, so the counters tell input from output but not
// which stream reported it.
struct CountingDelegate : QOVFilterStreamDelegate {
    int input = 0, output = 0;
    void inputActivityDidOccurOnFilterStream(QOVFilterStream&) override { ++input; }
    void outputActivityDidOccurOnFilterStream(QOVFilterStream&) override { ++output; }
};

TEST(RelayFilterStream, RefusedWithoutEngineOrWithUnknownType) {
    LogCapture log;
    auto engine = EngineAdapter::create();
    EXPECT_EQ(QOVFilterStream::create(nullptr, QOVFilterStreamType_Client, nullptr), nullptr);
    EXPECT_EQ(QOVFilterStream::create(engine.get(), 2, nullptr), nullptr);
    // Each refused creation logs the line once: one for the missing engine, one for type 2, which
    // is neither client nor server.
    EXPECT_EQ(log.texts("Unable to create a filter stream object.").size(), 2u);
    auto client = QOVFilterStream::clientFilterStream(engine.get(), nullptr);
    ASSERT_TRUE(client);
    EXPECT_NE(client->description().find(" QOVFilterStreamType_Client"), std::string::npos);
    EXPECT_NE(QOVFilterStream::serverFilterStream(engine.get(), nullptr)
                  ->description()
                  .find(" QOVFilterStreamType_Server"),
              std::string::npos);
}

// The client stream's cached size is what the engine holds for the server, and the
// other way round: client bytes go out toward the server once the engine chose a chain.
TEST(RelayFilterStream, CachedSizeIsTheOtherDirection) {
    auto engine = EngineAdapter::create();
    engine->setAddress("127.0.0.1");
    CountingDelegate delegate;
    auto client = QOVFilterStream::clientFilterStream(engine.get(), &delegate);
    auto server = QOVFilterStream::serverFilterStream(engine.get(), &delegate);
    const std::string hello = "hello\r\nsome bytes that are not a known protocol\r\n";
    ASSERT_TRUE(client->needsInput());
    EXPECT_EQ(client->inputBuf(hello.data(), hello.size()), hello.size());
    EXPECT_EQ(delegate.input, 1);
    EXPECT_EQ(client->cachedDataSize(), hello.size());
    EXPECT_EQ(server->bytesAvailable(), hello.size());
    EXPECT_EQ(server->cachedDataSize(), 0u);
    char out[256];
    EXPECT_EQ(server->outputToBuf(out, sizeof out), hello.size());
    EXPECT_EQ(delegate.output, 1);
    // The first read took everything, so this one returns 0 and the output count below stays at 1:
    // an empty read is not announced.
    EXPECT_EQ(server->outputToBuf(out, sizeof out), 0u);
    EXPECT_EQ(delegate.output, 1);
    // End of stream notifies even when the engine produced nothing.
    client->eos();
    EXPECT_EQ(delegate.input, 2);
}

// The one rule for an engine that throws, on the engine double: every call is logged
// with its own text and answered neutrally; the owner is told exactly where bytes or a
// verdict may be lost, and no activity is announced for a call that threw.
TEST(RelayEngineAdapter, AnEngineThatThrowsIsLoggedAnsweredNeutrallyAndReported) {
    LogCapture log;
    ScriptedEngine e;
    // Both hands throw because the server stream's two size queries reach different engine calls,
    // as their logged texts show.
    for (ScriptedHand* h : {&e.client, &e.server})
        h->throwOnQueries = h->throwOnInput = h->throwOnOutput = true;
    // The exception's own text has to appear at the end of the logged line, which the last case
    // checks.
    e.onVerdict = [](uint32_t, const Verdict&) { throw std::runtime_error("no template"); };
    int failures = 0;
    e.setFailureHandler([&] { ++failures; });
    CountingDelegate delegate;
    auto s = QOVFilterStream::serverFilterStream(&e, &delegate);
    char buf[8] = "abc";
    struct Case {
        const char* logged;
        std::function<bool()> answersNeutrally;
        // True for input, output and the verdict, where something may be lost; a failed query
        // loses nothing and leaves the failure handler uncalled.
        bool reported;
    } cases[] = {
        {"Exception occured needsInput", [&] { return !s->needsInput(); }, false},
        {"Exception occured hasOutput", [&] { return !s->hasOutput(); }, false},
        {"Exception occured isEos", [&] { return !s->isEos(); }, false},
        {"Exception on webEngine->clientBytesAvailable", [&] { return s->bytesAvailable() == 0; },
         false},
        {"Exception on webEngine->serverBytesAvailable", [&] { return s->cachedDataSize() == 0; },
         false},
        {"Something awful happened when feeding the webEngine",
         [&] { return s->inputBuf(buf, 3) == 0; }, true},
        {"Exception on webEnginer->clientOutput", [&] { return s->outputToBuf(buf, 8) == 0; },
         true},
        {"Exception on webEngine->scan_result: no template",
         [&] { return !e.scanResult(1, Verdict{}); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        int before = failures;
        EXPECT_TRUE(c.answersNeutrally());
        // The capture runs from the start of the test, so this also fails if an earlier case had
        // already logged the same text.
        EXPECT_EQ(log.texts(c.logged).size(), 1u);
        EXPECT_EQ(failures - before, c.reported ? 1 : 0);
    }
    // The counters only go up, so a sum of 0 means neither kind of activity was announced, even
    // for the input and output calls that threw.
    EXPECT_EQ(delegate.input + delegate.output, 0);
}

}  // namespace
}  // namespace webd
