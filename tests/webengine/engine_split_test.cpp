// Every recorded exchange, fed whole, in 1-byte pieces and in random pieces, gives
// the same bytes to both parties and the same lookups; with clean verdicts each
// party receives exactly what the other sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "replay/Transcript.h"

using enginetest::EngineDriver;
using enginetest::UrlLookup;

namespace {

struct Outcome {
    std::string toServer;
    std::string toClient;
    std::vector<UrlLookup> lookups;
};

enum class Split { Whole, Bytes, Random };

Outcome run(const std::vector<replay::Record>& records, Split split, unsigned seed) {
    EngineDriver e(true, true, "198.51.100.10");
    std::mt19937 random(seed);
    auto pieces = [&](const std::string& bytes, auto feed) {
        size_t pos = 0;
        while (pos < bytes.size()) {
            size_t n = bytes.size() - pos;
            if (split == Split::Bytes) n = 1;
            if (split == Split::Random) n = std::min(n, size_t{1} + random() % 1500);
            feed(bytes.substr(pos, n));
            pos += n;
        }
    };
    for (const replay::Record& r : records) {
        switch (r.kind) {
            case replay::Record::Kind::Client:
                pieces(r.bytes, [&](const std::string& p) { e.client(p); });
                break;
            case replay::Record::Kind::Server:
                pieces(r.bytes, [&](const std::string& p) { e.server(p); });
                break;
            case replay::Record::Kind::ClientEnd:
                e.clientEnd();
                break;
            case replay::Record::Kind::ServerEnd:
                e.serverEnd();
                break;
        }
    }
    return {e.toServer, e.toClient, e.urlLookups};
}

std::vector<std::string> fixtures() {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(ZELMOR_SOURCE_DIR "/tests/webengine/fixtures"))
        if (entry.path().extension() == ".transcript")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FixtureSplit : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureSplit, SameOutputsAndLookupsInAnySplit) {
    std::vector<replay::Record> records;
    std::string error;
    const std::string path =
        ZELMOR_SOURCE_DIR "/tests/webengine/fixtures/" + GetParam() + ".transcript";
    ASSERT_TRUE(replay::loadTranscript(path, records, error)) << error;

    std::string fromClient, fromServer;
    for (const replay::Record& r : records) {
        if (r.kind == replay::Record::Kind::Client) fromClient += r.bytes;
        if (r.kind == replay::Record::Kind::Server) fromServer += r.bytes;
    }

    const Outcome whole = run(records, Split::Whole, 0);
    EXPECT_TRUE(whole.toServer == fromClient) << "client bytes changed";
    EXPECT_TRUE(whole.toClient == fromServer) << "server bytes changed";
    if (GetParam().rfind("server-first", 0) != 0) {
        EXPECT_FALSE(whole.lookups.empty());
    }

    struct Variant {
        const char* name;
        Split split;
        unsigned seed;
    } variants[] = {{"1-byte", Split::Bytes, 0},
                    {"random 1", Split::Random, 1},
                    {"random 2", Split::Random, 2}};
    for (const Variant& v : variants) {
        const Outcome o = run(records, v.split, v.seed);
        EXPECT_TRUE(o.toServer == whole.toServer) << v.name << ": bytes to the server differ";
        EXPECT_TRUE(o.toClient == whole.toClient) << v.name << ": bytes to the client differ";
        EXPECT_EQ(o.lookups, whole.lookups) << v.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureSplit, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
