#include <gtest/gtest.h>

#include "relay_test_support.h"
#include "webd/relay/QOVFilterStream.h"
#include "webd/relay/QOVSHBuffer.h"
#include "webengine/qov_web_engine.h"

namespace webd {
namespace {

using test::LogCapture;
using test::ScriptedEngine;

TEST(RelayBuffer, SpaceComesBackOnlyWhenEverythingIsRead) {
    QOVSHBuffer buffer(5120);
    char* p;
    ASSERT_EQ(buffer.writeBuf(&p), 5120u);
    ASSERT_TRUE(buffer.bytesWritten(5120));
    ASSERT_TRUE(buffer.bytesRead(5000));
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
    EXPECT_EQ(buffer.readBuf(nullptr), 10u);
    EXPECT_EQ(buffer.writeBuf(nullptr), 6u);
}

struct CountingDelegate : QOVFilterStreamDelegate {
    int input = 0, output = 0, loss = 0;
    void inputActivityDidOccurOnFilterStream(QOVFilterStream&) override { ++input; }
    void outputActivityDidOccurOnFilterStream(QOVFilterStream&) override { ++output; }
    void dataLossDidOccurOnFilterStream(QOVFilterStream&) override { ++loss; }
};

TEST(RelayFilterStream, RefusedWithoutEngineOrWithUnknownType) {
    LogCapture log;
    void* engine = newQOVWebEngine();
    EXPECT_EQ(QOVFilterStream::create(nullptr, QOVFilterStreamType_Client, nullptr), nullptr);
    EXPECT_EQ(QOVFilterStream::create(engine, 2, nullptr), nullptr);
    EXPECT_EQ(log.texts("Unable to create a filter stream object.").size(), 2u);
    auto client = QOVFilterStream::clientFilterStream(engine, nullptr);
    ASSERT_TRUE(client);
    EXPECT_NE(client->description().find(" QOVFilterStreamType_Client"), std::string::npos);
    EXPECT_NE(QOVFilterStream::serverFilterStream(engine, nullptr)
                  ->description()
                  .find(" QOVFilterStreamType_Server"),
              std::string::npos);
    deleteQOVWebEngine(engine);
}

// The client stream's cached size is what the engine holds for the server, and the
// other way round: client bytes go out toward the server once the engine chose a chain.
TEST(RelayFilterStream, CachedSizeIsTheOtherDirection) {
    void* engine = newQOVWebEngine();
    QOVsetAddress(engine, "127.0.0.1");
    CountingDelegate delegate;
    auto client = QOVFilterStream::clientFilterStream(engine, &delegate);
    auto server = QOVFilterStream::serverFilterStream(engine, &delegate);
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
    EXPECT_EQ(server->outputToBuf(out, sizeof out), 0u);
    EXPECT_EQ(delegate.output, 1);
    // End of stream notifies even when the engine produced nothing.
    client->eos();
    EXPECT_EQ(delegate.input, 2);
    deleteQOVWebEngine(engine);
}

TEST(RelayFilterStream, ExceptionsAreLoggedAndAnsweredNeutrally) {
    LogCapture log;
    ScriptedEngine e;
    e.throwOnQueries = e.throwOnInput = e.throwOnOutput = true;
    CountingDelegate delegate;
    auto s = QOVFilterStream::withDispatch(&e, QOVFilterStreamType_Server,
                                           ScriptedEngine::kDispatch, &delegate);
    char buf[8] = "abc";
    EXPECT_FALSE(s->needsInput());
    EXPECT_FALSE(s->hasOutput());
    EXPECT_FALSE(s->isEos());
    EXPECT_EQ(s->bytesAvailable(), 0u);
    EXPECT_EQ(s->cachedDataSize(), 0u);
    EXPECT_EQ(s->inputBuf(buf, 3), 0u);
    EXPECT_EQ(s->outputToBuf(buf, 8), 0u);
    // Bytes may be lost in both cases: the delegate must end the connection.
    EXPECT_EQ(delegate.loss, 2);
    EXPECT_EQ(delegate.input + delegate.output, 0);
    for (const char* text :
         {"Exception occured needsInput", "Exception occured hasOutput", "Exception occured isEos",
          "Exception on webEngine->clientBytesAvailable",
          "Exception on webEngine->serverBytesAvailable",
          "Something awful happened when feeding the webEngine",
          "Exception on webEnginer->clientOutput"})
        EXPECT_EQ(log.texts(text).size(), 1u) << text;
}

}  // namespace
}  // namespace webd
