/*
 * Checks how update preferences are put together from two property list files and a source of
 * encoded credentials. Most tests use the Prefs fixture: its read() writes the files under a
 * RootDir, and readUpdatePreferences merges them, asks the source for user names and passwords and
 * decides whether a usable server remains. ModuleRecordAndSnapshot drives the shared record behind
 * the lk_prefs_ functions instead, which must be given its sources first and be cleared at the
 * end. The last test replaces the fake source with a settings server process whose store holds
 * credentials encoded by the publishing tool.
 */
#include "autoupdate/settings/Preferences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "UpdateFixture.h"
#include "autoupdate/settings/Credentials.h"
#include "support/PrivateBus.h"
#include "support/SettingsServerProcess.h"

using namespace autoupdate;
using foundation::Dictionary;
using foundation::Value;
using update_test::RootDir;

namespace {

// Encodes its clear text with the key the reader decodes with, so each test that expects a user
// name or password also runs the decoding.
class FakeCredentials : public CredentialSource {
  public:
    std::map<std::string, std::string> stored;  // key -> clear text
    int fetches = 0;
    std::map<std::string, std::string> fetch(std::initializer_list<const char*> keys) override {
        ++fetches;
        std::map<std::string, std::string> out;
        // A key that is not stored gets no entry, while a stored empty string is encoded and
        // returned. Missing and empty credentials thus stay two separate cases, and
        // UnusableServers tries both.
        for (const char* k : keys)
            if (auto it = stored.find(k); it != stored.end())
                out[k] = encodeCredential(utf8ToUtf16(it->second), defaultUpdateKeys().credential);
        return out;
    }
};

class Prefs : public ::testing::Test {
  protected:
    // Must stay above `files`, whose initialiser builds its paths from it: members are initialised
    // in the order they are declared.
    RootDir root;
    PreferenceFiles files{root / "first.plist", root / "second.plist"};
    FakeCredentials creds;

    // Without `first` the first file is left as it is, neither written nor removed, so one from an
    // earlier call in the same test would still be merged in.
    UpdatePreferences read(const Dictionary& second, const Dictionary* first = nullptr) {
        if (first) RootDir::writePlist(files.first, *first);
        RootDir::writePlist(files.second, second);
        return readUpdatePreferences(files, creds);
    }
};

// The least that gives active preferences: an HTTP server (type 1) needs a URL but, unlike a
// vendor server, no credentials.
Dictionary http(const char* url = "http://updates.example/av") {
    return {{"PrimaryServerType", 1}, {"PrimaryServerURL", url}};
}

}  // namespace

TEST_F(Prefs, OnlyTheSecondFile) {
    auto p = read(http());
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.primary.type, ServerType::Http);
    EXPECT_EQ(p.primary.url, "http://updates.example/av");
    // The interval is in minutes; 60 is what a missing key gives.
    EXPECT_EQ(p.updateInterval, 60);
    EXPECT_EQ(p.logFileName, "Zelmor AutoUpdate Log.txt");
}

TEST_F(Prefs, SecondFileWinsAndKeysOnlyInTheFirstStay) {
    Dictionary first = http("http://old.example/");
    first["UpdateOnConnection"] = true;
    first["UpdateLogFileName"] = "first.txt";
    // Leaves out the server type on purpose. The files are merged key by key, so the result pairs
    // the type from the first file with the URL from the second.
    Dictionary second{{"PrimaryServerURL", "http://new.example/"},
                      {"UpdateLogFileName", "second.txt"}};
    auto p = read(second, &first);
    EXPECT_EQ(p.primary.url, "http://new.example/");
    EXPECT_EQ(p.primary.type, ServerType::Http);
    EXPECT_TRUE(p.updateOnConnection);
    EXPECT_EQ(p.logFileName, "second.txt");
}

TEST_F(Prefs, AFirstFileThatIsNoDictionaryStopsReading) {
    // An array is a valid property list, but not a dictionary. The second file would be usable
    // alone, so the inactive result shows that reading ends here instead of passing over the bad
    // file.
    RootDir::writePlist(files.first, foundation::Array{Value(1)});
    RootDir::writePlist(files.second, http());
    auto p = readUpdatePreferences(files, creds);
    EXPECT_FALSE(p.active);
    EXPECT_TRUE(p.primary.url.empty());
}

TEST_F(Prefs, WrongTypedKeysAreIgnored) {
    Dictionary d = http();
    // Nothing is converted: the string "30" does not become 30, nor the integer 1 true. Each such
    // key acts as if it were missing and leaves its default, which for logging into a file is
    // true.
    d["UpdateInterval"] = "30";
    d["UpdateOnConnection"] = 1;
    d["UpdateLogIntoFile"] = "no";
    // This one has the right type, but an empty name is turned down too and the default name
    // stays.
    d["UpdateLogFileName"] = "";
    d["SecondaryServer"] = "yes";
    auto p = read(d);
    EXPECT_EQ(p.updateInterval, 60);
    EXPECT_FALSE(p.updateOnConnection);
    EXPECT_TRUE(p.logIntoFile);
    EXPECT_EQ(p.logFileName, "Zelmor AutoUpdate Log.txt");
    EXPECT_FALSE(p.secondaryEnabled);

    // A number in place of the URL counts as no URL, which leaves the HTTP server unusable.
    auto noUrl = read({{"PrimaryServerType", 1}, {"PrimaryServerURL", 5}});
    EXPECT_FALSE(noUrl.active);
}

TEST_F(Prefs, UpdateIntervalTable) {
    // Needed for the rows with type 0: a vendor server without credentials would make the
    // preferences inactive.
    creds.stored = {{"PrimaryServerUserName", "u"}, {"PrimaryServerPassword", "p"}};
    // A vendor primary (type 0) lifts a short interval to 60: 30 and 59 both become 60, while type
    // 1 keeps its 30. Zero stays 0 for both types and is not lifted, since it turns the schedule
    // off. A negative value such as -5 gives the default of 60.
    struct Case {
        int primaryType;
        int64_t interval;
        double expected;
    } cases[] = {
        {0, 30, 60}, {1, 30, 30}, {1, 0, 0}, {0, 0, 0}, {1, -5, 60}, {1, 90, 90}, {0, 59, 60},
    };
    for (const auto& c : cases) {
        Dictionary d = http();
        d["PrimaryServerType"] = c.primaryType;
        d["UpdateInterval"] = c.interval;
        auto p = read(d);
        EXPECT_TRUE(p.active);
        EXPECT_EQ(p.updateInterval, c.expected) << c.primaryType << " " << c.interval;
    }
    // A vendor-service secondary also holds the interval at an hour.
    Dictionary d = http();
    // The stored credentials are for the primary alone, so the secondary's type is enough to hold
    // the interval; it need not have credentials.
    d["SecondaryServer"] = true;
    d["SecondaryServerType"] = 0;
    d["UpdateInterval"] = 30;
    EXPECT_EQ(read(d).updateInterval, 60);
}

TEST_F(Prefs, ManualProxy) {
    creds.stored = {{"PrimaryServerProxyUserName", "pu"}, {"PrimaryServerProxyPassword", "pp"}};
    struct Case {
        Value url;
        Value port;
        std::string host;
        uint32_t expectedPort;
    } cases[] = {
        {"http://proxy.example:3128/", Value(), "proxy.example", 8080},
        {"proxy.example", 0, "proxy.example", 8080},
        {"http://user@[::1]:3128", -3, "::1", 8080},
        {"proxy.example", 3128, "proxy.example", 3128},
    };
    for (const auto& c : cases) {
        Dictionary d = http();
        d["PrimaryServerProxy"] = 1;
        d["PrimaryServerProxyURL"] = c.url;
        // A nil port stands for a missing key, so it must not be written to the file.
        if (!c.port.isNil()) d["PrimaryServerProxyPort"] = c.port;
        auto p = read(d);
        EXPECT_EQ(p.primary.proxy.type, ProxyType::Manual);
        EXPECT_EQ(p.primary.proxy.host, c.host);
        EXPECT_EQ(p.primary.proxy.port, c.expectedPort);
        EXPECT_EQ(p.primary.proxy.userName, "pu");
        EXPECT_EQ(p.primary.proxy.password, "pp");
    }
    Dictionary d = http();
    d["PrimaryServerProxy"] = 1;  // no proxy URL: stays with the system's settings
    EXPECT_EQ(read(d).primary.proxy.type, ProxyType::System);
    // A number that is no known proxy mode falls back to the system's settings; 2 turns the proxy
    // off.
    d["PrimaryServerProxy"] = 3;
    EXPECT_EQ(read(d).primary.proxy.type, ProxyType::System);
    d["PrimaryServerProxy"] = 2;
    EXPECT_EQ(read(d).primary.proxy.type, ProxyType::None);
}

TEST_F(Prefs, UnusableServers) {
    // Type 3 is no server; with no other usable server the preferences are inactive.
    auto p = read({{"PrimaryServerType", 3}, {"PrimaryServerURL", "http://x/"}});
    EXPECT_FALSE(p.active);
    // A vendor server needs both credentials, non-empty.
    EXPECT_FALSE(read({{"PrimaryServerType", 0}}).active);
    // An empty password counts as a missing one. The user name is then dropped as well, so a
    // half-filled pair never shows in the result.
    creds.stored = {{"PrimaryServerUserName", "u"}, {"PrimaryServerPassword", ""}};
    auto empty = read({{"PrimaryServerType", 0}});
    EXPECT_FALSE(empty.active);
    EXPECT_TRUE(empty.primary.userName.empty());
    // A usable secondary makes the whole usable.
    creds.stored = {{"SecondaryServerUserName", "u"}, {"SecondaryServerPassword", "p"}};
    auto second =
        read({{"PrimaryServerType", 3}, {"SecondaryServer", true}, {"SecondaryServerType", 0}});
    EXPECT_TRUE(second.active);
    EXPECT_EQ(second.secondary.userName, "u");
    // A URL that cannot be made.
    EXPECT_FALSE(read(http("http://x/%zz")).active);
    EXPECT_FALSE(read(http("")).active);
}

TEST_F(Prefs, FileShareAddresses) {
    struct Case {
        const char* address;
        const char* user;
        const char* url;
        const char* userName;
    } cases[] = {
        {"\\\\fs01\\updates", "CORP\\jo", "smb://CORP;fs01/updates", "jo"},
        {"\\\\fs01\\updates", "jo", "smb://fs01/updates", "jo"},
        {"\\\\fs01\\up dates", "\\jo", "smb://fs01/up%20dates", "\\jo"},
        {"smb://fs01/updates", "CORP\\jo", "smb://fs01/updates", "CORP\\jo"},
    };
    for (const auto& c : cases) {
        creds.stored = {{"PrimaryServerUserName", c.user}, {"PrimaryServerPassword", "pw"}};
        auto p = read({{"PrimaryServerType", 2}, {"PrimaryServerURL", c.address}});
        ASSERT_TRUE(p.active) << c.address;
        EXPECT_EQ(p.primary.type, ServerType::FileShare);
        EXPECT_EQ(p.primary.url, c.url);
        EXPECT_EQ(p.primary.userName, c.userName);
        EXPECT_EQ(p.primary.password, "pw");
    }
}

TEST_F(Prefs, FilesRootDoesNotOwnAreDeletedAndLogged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    // The two files break the rule in different ways: this one is a plain file given to another
    // user, the second a symbolic link.
    RootDir::writePlist(files.first, http("http://planted.example/"));
    ASSERT_EQ(chown(files.first.c_str(), 65534, 65534), 0);
    // Root owns both the link and its target, so it is being a link that gets the second file
    // removed. The target must survive, because the deletion may not follow the link.
    RootDir::writePlist(root / "target.plist", http("http://linked.example/"));
    ASSERT_EQ(symlink((root / "target.plist").c_str(), files.second.c_str()), 0);

    auto p = readUpdatePreferences(files, creds);
    EXPECT_FALSE(p.active);
    EXPECT_FALSE(update_test::fs::exists(files.first));
    // Asks about the link itself: exists() follows links, and would also answer false for a link
    // left behind whose target was gone.
    EXPECT_FALSE(update_test::fs::is_symlink(files.second));
    EXPECT_TRUE(update_test::fs::exists(root / "target.plist"));
    auto log = root.captured();
    // Two lines mean that a deleted first file does not end the reading, unlike one that is no
    // dictionary: the second file is still looked at.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "ZelmorAutoUpdate\tdaemon\tError\tDeleted preferences file \"" + files.first +
                          "\" because it was not owned by root.");
    EXPECT_EQ(log[1], "ZelmorAutoUpdate\tdaemon\tError\tDeleted preferences file \"" +
                          files.second + "\" because it was not owned by root.");
}

TEST_F(Prefs, ModuleRecordAndSnapshot) {
    RootDir::writePlist(files.second, http());
    // Has to come before lk_prefs_init, which already loads from these sources. The record is
    // given pointers to fixture members, so they are taken back at the end, before the fixture
    // goes.
    lk_prefs_set_sources(&files, &creds);
    lk_prefs_init();
    EXPECT_TRUE(lk_prefs_active());
    UpdatePreferences snapshot = AutoUpdateCopyPreferences();
    // Replaces the whole file, so the URL goes too, and type 3 is no server: the reload finds
    // nothing usable.
    RootDir::writePlist(files.second, Dictionary{{"PrimaryServerType", 3}});
    lk_prefs_update();
    EXPECT_FALSE(lk_prefs_active());
    // The snapshot a job holds is unchanged by the reload.
    EXPECT_EQ(snapshot.primary.url, "http://updates.example/av");
    lk_prefs_destroy();
    lk_prefs_set_sources(nullptr, nullptr);
}

namespace {
// Encodes `text` with the publishing tool and returns the first line it prints, without the
// newline. The shell gets the text in single quotes, so the backslash in CORP\jo passes unchanged,
// but a text with a single quote in it would end the quoting early.
std::string publishCredential(const std::string& text) {
    std::string cmd = std::string(ZELMOR_BINARY_DIR) +
                      "/tests/tools/update-publish/update-publish credential '" + text + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[2048] = {};
    if (!p || !fgets(buf, sizeof buf, p)) throw std::runtime_error("update-publish failed");
    pclose(p);
    std::string out = buf;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
}  // namespace

TEST(PrefsFromSettingsServer, CredentialsWrittenByThePublisher) {
    RootDir root;
    // Declared before the server so that it outlives it: locals are destroyed in reverse order.
    zelmor_test::PrivateBus bus;
    Dictionary update{{"PrimaryServerUserName", publishCredential("CORP\\jo")},
                      {"PrimaryServerPassword", publishCredential("s3cr\xc3\xa9t")},
                      {"SecondaryServerUserName", publishCredential("vendor-user")},
                      {"SecondaryServerPassword", publishCredential("vendor-pass")}};
    RootDir::writePlist(root / "store.plist", Dictionary{{"com.zelmor.UpdatePreferences", update}});
    zelmor_test::SettingsServerProcess server(root / "store.plist",
                                              {"com.zelmor.UpdatePreferences"});

    PreferenceFiles files{root / "first.plist", root / "second.plist"};
    // Holds servers but no credentials; those come from the store alone. The name CORP\jo can be
    // split into domain and user after decoding, so the expected URL checks both steps together.
    RootDir::writePlist(files.second, Dictionary{{"PrimaryServerType", 2},
                                                 {"PrimaryServerURL", "\\\\fs01\\updates"},
                                                 {"SecondaryServer", true},
                                                 {"SecondaryServerType", 0}});
    SettingsServerCredentials source(3, 0.1);
    auto p = readUpdatePreferences(files, source);
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.primary.url, "smb://CORP;fs01/updates");
    EXPECT_EQ(p.primary.userName, "jo");
    EXPECT_EQ(p.primary.password, "s3cr\xc3\xa9t");
    EXPECT_EQ(p.secondary.type, ServerType::Vendor);
    EXPECT_EQ(p.secondary.userName, "vendor-user");
    EXPECT_EQ(p.secondary.password, "vendor-pass");
    // No decoded text reaches the log.
    for (const auto& line : root.captured()) {
        // Looks for the ASCII start of the password, so a line is caught however it would write
        // the accented letter after it.
        EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
        EXPECT_EQ(line.find("vendor-pass"), std::string::npos) << line;
    }
}
