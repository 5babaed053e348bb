// The update run's configuration, URLs and proxy reachability.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DaemonFixture.h"
#include "UpdateFixture.h"
#include "autoupdate/run/UpdateRunReach.h"
#include "autoupdate/settings/UpdateRunConfig.h"
#include "autoupdate/settings/UpdateRunUrl.h"

using namespace autoupdate;
using namespace update_test;
using foundation::Array;
using foundation::Dictionary;

namespace {

// Returns a new dictionary on each call, so a test case can spoil one entry and leave the others
// valid.
Dictionary goodConfiguration() {
    return {{"GUIDs", Array{"{A1}", "{B2}"}},
            {"Updater", "Rollsetter"},
            {"Package", "Zelmor.pkg"},
            {"URL", "https://updates.zelmor.com/wexa"},
            {"CID", "CID"},
            {"Catalog", "catalog.dat"},
            {"Server", "server.txt"}};
}

}  // namespace

TEST(UpdateRunConfig, ReadsEveryKeyOrNamesTheFailure) {
    RootDir root;
    std::string file = root / "opt/zelmor/share/wob.plist";
    RootDir::writePlist(file, goodConfiguration());
    std::string failure;
    auto c = readUpdateConfiguration(file, failure);
    ASSERT_TRUE(c) << failure;
    EXPECT_EQ(c->productIds, (std::vector<std::string>{"{A1}", "{B2}"}));
    EXPECT_EQ(c->package, "Zelmor.pkg");
    EXPECT_EQ(c->vendorUrl, "https://updates.zelmor.com/wexa");
    EXPECT_EQ(c->path, "CID");
    EXPECT_EQ(c->catalogFile, "catalog.dat");
    EXPECT_EQ(c->redirectFile, "server.txt");

    // Each case replaces or removes the whole file, so none depends on what the one before it
    // left. The messages are compared to the letter.
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string failure;
    } cases[] = {
        {"missing", [&] { fs::remove(file); },
         "lk_update_init CFURLCreateDataAndPropertiesFromResource"},
        {"no property list", [&] { RootDir::write(file, "not a plist"); },
         "lk_update_init CFPropertyListCreateFromXMLData"},
        {"an array", [&] { RootDir::writePlist(file, Array{}); },
         "lk_update_init: CFGetTypeID failed"},
        {"no Package",
         [&] {
             // A missing key and a value of the wrong type, as in the next case, give the same
             // message.
             auto d = goodConfiguration();
             d.erase("Package");
             RootDir::writePlist(file, d);
         },
         "lk_update_init: CFDictionaryGetValue failed"},
        {"GUIDs not strings",
         [&] {
             // The value is still an array; the number in it is what must be refused, so the
             // elements are checked too.
             auto d = goodConfiguration();
             d["GUIDs"] = Array{1};
             RootDir::writePlist(file, d);
         },
         "lk_update_init: CFDictionaryGetValue failed"},
        {"URL no URL",
         [&] {
             auto d = goodConfiguration();
             // A string, as required, but with a space and no scheme. It therefore passes the type
             // check and fails in the URL step with a message of its own.
             d["URL"] = "updates zelmor";
             RootDir::writePlist(file, d);
         },
         "lk_update_init: CFURLCreateWithString failed"},
    };
    for (const auto& k : cases) {
        k.write();
        EXPECT_FALSE(readUpdateConfiguration(file, failure)) << k.name;
        EXPECT_EQ(failure, k.failure) << k.name;
    }
}

TEST(UpdateRunConfig, EveryFolderInTheCache) {
    RootDir root;
    UpdateFolders f = UpdateFolders::installed();
    // rfind with position 0 looks at the start only, so it is a prefix test. The added slash keeps
    // a sibling such as "cache2" or the cache folder itself from passing.
    for (const auto* p : {&f.mirror, &f.restart, &f.restartIndex, &f.temporary})
        EXPECT_EQ(p->rfind(f.cache + "/", 0), 0u) << *p;
}

TEST(UpdateRunUrl, ShownWithoutUserInformation) {
    struct Case {
        const char* url;
        int result;
        const char* shown;
    } cases[] = {
        {"http://updates.example/av", 1, "http://updates.example/av"},
        {"http://u:pw@updates.example/av%20x", 1, "http://updates.example/av x"},
        {"http://u@p@updates.example:8080/", 1, "http://updates.example:8080/"},
        {"http://updates.example/a?b=u@x", 1, "http://updates.example/a?b=u@x"},
        {"smb://DOM;srv/share%C3%A9", 1, "smb://DOM;srv/share\xC3\xA9"},
        {"http://updates.example/%zz", -1, ""},
        {"http://updates.example/%0", -1, ""},
        {"http://updates.example/%00", -1, ""},
    };
    for (const auto& c : cases) {
        char text[kLKTextBytes];
        // Filled without a terminating zero, so the string comparison below holds only if the
        // function writes the terminator itself.
        memset(text, 'x', sizeof text);
        EXPECT_EQ(decodeAndSetUrl(c.url, text), c.result) << c.url;
        if (c.result == 1) {
            EXPECT_STREQ(text, c.shown) << c.url;
        }
    }
    char text[kLKTextBytes];
    // The URL is 9 characters longer than the whole buffer; it must be refused, not cut short.
    EXPECT_EQ(decodeAndSetUrl("http://h/" + std::string(kLKTextBytes, 'a'), text), -1);
}

TEST(UpdateRunUrl, EachSegmentEscaped) {
    // An unescaped # or ? in a file name would start a fragment or query, and a bare % an escape.
    // The backslash is a separator and becomes a slash.
    EXPECT_EQ(escapePathSegments("Contents\\Mac OS/a#b?c%d"), "Contents/Mac%20OS/a%23b%3Fc%25d");
    EXPECT_EQ(appendPath("http://h/CID", "Contents/R\xC3\xA9sum\xC3\xA9.txt", true),
              "http://h/CID/Contents/R%C3%A9sum%C3%A9.txt");
    // A slash at the end of the base is not doubled, and an empty path, two lines on, adds none.
    EXPECT_EQ(appendPath("http://h/CID/", "a b", true), "http://h/CID/a%20b");
    // With false the result is a file path: backslashes are still turned, but the space stays as
    // it is.
    EXPECT_EQ(appendPath("/mnt/share", "Contents\\a b", false), "/mnt/share/Contents/a b");
    EXPECT_EQ(appendPath("http://h", "", true), "http://h");

    // Refused in turn: no scheme, no host, a port that is not a number, and a raw space.
    EXPECT_FALSE(parseUrl("updates.example"));
    EXPECT_FALSE(parseUrl("http://"));
    EXPECT_FALSE(parseUrl("http://h:8x/"));
    EXPECT_FALSE(parseUrl("http://h/a b"));
    auto p = parseUrl("HTTP://u:p@h:81/x?y");
    ASSERT_TRUE(p);
    // The scheme comes back in lower case although it was given as HTTP; rest holds the path
    // together with its query.
    EXPECT_EQ(p->scheme, "http");
    EXPECT_EQ(p->userInfo, "u:p");
    EXPECT_EQ(p->host, "h");
    EXPECT_EQ(p->port, "81");
    EXPECT_EQ(p->rest, "/x?y");
}

TEST(UpdateRunReach, RouteLookupWithoutTraffic) {
    EXPECT_TRUE(hostReachable("127.0.0.1"));
    EXPECT_TRUE(hostReachable("localhost"));
    EXPECT_FALSE(hostReachable(""));
    // In a network namespace of its own nothing is routed, not even loopback (down).
    pid_t child = fork();
    // unshare changes the network of the calling process, so it is done in a child and the test
    // program keeps its own. Exit code 0 means both addresses were unreachable, 1 that one was
    // not, 2 that no namespace could be made. _exit avoids running the test program's exit
    // handlers a second time.
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(2);
        _exit(!hostReachable("127.0.0.1") && !hostReachable("10.1.2.3") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Has to come before the last check, which would take code 2 for a failure.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace: needs root";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateRunConfig, DaemonEndsWithoutIt) {
    DaemonWorld w;
    // The file whose reading the first test covers; without it the daemon must give up at start.
    fs::remove(w.root / "opt/zelmor/share/wob.plist");
    DaemonProcess d({}, w.world, false, {},
                    std::string(ZELMOR_BINARY_DIR) + "/src/autoupdate/ZelmorAutoUpdate");
    int status = d.stop(0);
    // The exit code is meaningful only for a process that ended by itself, so WIFEXITED is asked
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 22) << status;
    EXPECT_FALSE(fs::exists(w.world));
}
