// The update run against a real HTTP server on loopback: catalogues and files made
// at test time, the installation step replaced by a recorder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <mutex>

#include "CatalogueWriter.h"
#include "FileServer.h"
#include "UpdateFixture.h"
#include "autoupdate/run/UpdateRun.h"
#include "autoupdate/settings/UpdateKeys.h"

using namespace autoupdate;
using namespace update_test;

namespace {

// Goes into the catalogues that publish() makes and into configuration().productIds, so both sides
// of a run speak of the same product.
const std::string kProduct = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

// The fields are copied out of the record, since report() gets a pointer to a record that the run
// and its installation step go on changing.
struct Seen {
    int32_t state;
    uint32_t error;
    bool more;
    uint32_t kind;
    std::string url;
    uint32_t doneFiles;
};

class Recorder : public UpdateReporter {
  public:
    std::vector<Seen> seen;
    // Goes on by default; a test that wants to stop a run replaces it with a condition on the
    // record.
    std::function<bool(const lk_status_record&)> abortWhen = [](const lk_status_record&) {
        return false;
    };
    uint8_t report(const lk_status_record* r, bool more) override {
        // In these three states the error is stored as 0, so an error number compared in a test
        // comes from some other state.
        bool progress = r->state == kLKStatusDownloading || r->state == kLKStatusCopying ||
                        r->state == kLKStatusVendorUpdating;
        seen.push_back({r->state, progress ? 0 : r->error, more, r->server_kind, r->server_url,
                        r->done_files});
        // The report is stored before the condition is asked, so the report that was answered with
        // abort is still the last one in seen.
        return abortWhen(*r) ? kLKAbort : kLKGoOn;
    }
    // The states without the repeated progress reports of one state.
    std::vector<int32_t> states() const {
        // Merges neighbours only: 4, 2, 2, 2, 5, 1 becomes 4, 2, 5, 1, while a state that returns
        // after another one, as in 4, 6, 4, is kept twice.
        std::vector<int32_t> s;
        for (const auto& r : seen)
            if (s.empty() || s.back() != r.state) s.push_back(r.state);
        return s;
    }
    // Needs at least one report; back() on an empty vector is undefined.
    const Seen& last() const { return seen.back(); }
};

class RunWorld {
  public:
    // Declared first because updateFolder and server are initialised from it, and so that it is
    // destroyed after them.
    RootDir root;
    std::string updateFolder = root / "server/CID";
    // Besides the catalogue and the three published files the list holds the redirect file, whose
    // path is the vendor URL, the configured path and redirectFile of configuration() put
    // together.
    FileServer server{root,
                      root / "server",
                      {"CID/catalog.dat", "CID/Contents/Info.plist", "CID/Contents/MacOS/tool",
                       "CID/payload/version.txt", "vendor/CID/server.txt"}};
    UpdateFolders folders = UpdateFolders::installed();
    int installs = 0;
    std::vector<std::string> installedTargets;

    RunWorld() {
        publish({{"Contents/Info.plist", "<plist/>"},
                 {"Contents/MacOS/tool", "tool one"},
                 {"payload/version.txt", "1"}});
    }

    // Replaces the whole folder, so a file left out of the new list is gone from the server. The
    // catalogue is computed before catalog.dat is written, so it describes the published files and
    // not itself.
    void publish(const std::vector<std::pair<std::string, std::string>>& files) {
        fs::remove_all(updateFolder);
        for (const auto& [path, body] : files) RootDir::write(updateFolder + "/" + path, body);
        auto catalogue =
            publish::Catalogue::fromFolder(updateFolder, kProduct, updateKeys().catalogue);
        RootDir::write(updateFolder + "/catalog.dat", catalogue.bytes(updateKeys().catalogue));
    }

    // Has to agree with the paths given to the server: "CID" and "catalog.dat" make
    // /CID/catalog.dat under the server's base, and "server.txt" is looked for below /vendor/CID.
    UpdateConfiguration configuration() const {
        UpdateConfiguration c;
        c.productIds = {kProduct};
        c.package = "Zelmor.pkg";
        c.vendorUrl = server.base() + "/vendor";
        c.path = "CID";
        c.catalogFile = "catalog.dat";
        c.redirectFile = "server.txt";
        return c;
    }
    UpdateRunServices services() {
        UpdateRunServices s;
        // Stands in for the installation: it counts, notes the package path and sets the state. It
        // sends no report of its own, so the final Updated that a test sees comes from the run.
        s.install = [this](lk_status_record& r, bool, uint8_t&, std::optional<Fatal>&,
                           const InstallTarget& t, UpdateReporter&, const HelperStart&) {
            ++installs;
            installedTargets.push_back(t.mirror + "/" + t.package);
            r.state = kLKStatusUpdated;
            return int32_t{kLKInstallDone};
        };
        // Every host counts as reachable here; ServerChoiceAndWhatIsShown puts its own answer in
        // place of this one.
        s.reachable = [](const std::string&) { return true; };
        s.commonSettings = [] { return CommonSettings{}; };
        s.certificateFolder = root / "etc/zelmor/update";
        return s;
    }
    UpdatePreferences http(const std::string& url) const {
        UpdatePreferences p = UpdatePreferences::defaults();
        p.primary.type = ServerType::Http;
        p.primary.url = url;
        // Set outright, so that requests go straight to the loopback server whatever the default
        // proxy type is.
        p.primary.proxy.type = ProxyType::None;
        p.active = true;
        return p;
    }
    UpdatePreferences http() const { return http(server.base()); }

    void run(Recorder& r, const UpdatePreferences& p) { run(r, p, services()); }
    // Builds a new UpdateRun for every call. What a second run in the same test knows of the first
    // one lies in the folders on disk, not in the object.
    void run(Recorder& r, const UpdatePreferences& p, UpdateRunServices s) {
        UpdateRun(configuration(), std::move(s)).perform(kLKTriggerOwner, p, r);
    }
    // Counts from the start of the server, over all runs of a test, so tests compare running
    // totals or take a difference.
    size_t requestCount() const { return server.requests().size(); }
    // Gives the first line only, enough for the one-line bodies used here, and an empty string
    // when there are no lines.
    std::string mirrorFile(const std::string& path) const {
        auto lines = RootDir::readLines(folders.mirror + "/" + path);
        return lines.empty() ? "" : lines[0];
    }
};

}  // namespace

TEST(UpdateRun, FirstUpdateThenUpToDateThenOnlyTheChangedFile) {
    RunWorld w;
    Recorder first;
    w.run(first, w.http());
    // The closing 1 is the state set by the install recorder; the 5 before it is reported ahead of
    // the installation's result.
    EXPECT_EQ(first.states(), (std::vector<int32_t>{4, 2, 5, 1}));
    EXPECT_EQ(first.last().more, false);
    EXPECT_EQ(w.installs, 1);
    EXPECT_EQ(w.installedTargets[0], w.folders.mirror + "/Zelmor.pkg");
    EXPECT_EQ(w.mirrorFile("Contents/MacOS/tool"), "tool one");
    // The restart folder serves interrupted fetches, so a completed run must not leave it behind.
    EXPECT_FALSE(fs::exists(w.folders.restart));
    EXPECT_EQ(w.requestCount(), 4u);  // the catalogue and three files
    // Nothing left of the run's temporary folders.
    for (const auto& e : fs::directory_iterator(w.folders.cache))
        EXPECT_EQ(e.path().filename().string().find(".com.zelmor.wob.tmp."), std::string::npos);

    // Nothing was published in between: the total goes from 4 to 5 requests and the installation
    // is not called again.
    Recorder again;
    w.run(again, w.http());
    EXPECT_EQ(again.states(), (std::vector<int32_t>{4, 0}));
    EXPECT_EQ(w.requestCount(), 5u);  // the catalogue only
    EXPECT_EQ(w.installs, 1);

    // "tool two" is as long as "tool one", so the size cannot give the change away; the run has to
    // notice it by the checksum.
    w.publish({{"Contents/Info.plist", "<plist/>"},
               {"Contents/MacOS/tool", "tool two"},
               {"payload/version.txt", "1"}});
    Recorder changed;
    w.run(changed, w.http());
    EXPECT_EQ(changed.last().state, kLKStatusUpdated);
    auto requests = w.server.requests();
    // Two more than the 5 before: the catalogue and the changed file. It is an ASSERT because the
    // next line reads element 6.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[6], "/CID/Contents/MacOS/tool");
    EXPECT_EQ(w.mirrorFile("Contents/MacOS/tool"), "tool two");
    EXPECT_EQ(w.mirrorFile("payload/version.txt"), "1");

    // A damaged mirror catalogue: the files are still taken from the mirror.
    {
        // Opening for both reading and writing keeps the contents, where writing alone would
        // truncate them. One byte at offset 100 is overwritten, and the block closes the file
        // before the next run reads it.
        std::fstream f(w.folders.mirror + "/catalog.dat",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f');
    }
    Recorder damaged;
    w.run(damaged, w.http());
    EXPECT_EQ(damaged.last().state, kLKStatusUpdated);
    EXPECT_EQ(w.requestCount(), 8u);  // the catalogue only
}

TEST(UpdateRun, InterruptedFetchGoesOnWhereItStopped) {
    RunWorld w;
    Recorder stopped;
    // Answer abort while the second file comes in (as a stop or cancel would).
    stopped.abortWhen = [](const lk_status_record& r) {
        // done_files is already 2 while the second file is still coming in; the single line in the
        // restart index below shows that just one file was complete.
        return r.state == kLKStatusDownloading && r.done_files == 2;
    };
    w.run(stopped, w.http());
    // The aborted run sends no closing state to the reporter, so the last report is the one that
    // was answered with abort.
    EXPECT_EQ(stopped.last().state, kLKStatusDownloading);
    EXPECT_EQ(w.installs, 0);
    EXPECT_EQ(RootDir::readLines(w.folders.restartIndex).size(), 1u);
    // Taken as a difference, because how many requests the stopped run made is not what this test
    // is about.
    size_t before = w.requestCount();

    Recorder resumed;
    w.run(resumed, w.http());
    EXPECT_EQ(resumed.last().state, kLKStatusUpdated);
    EXPECT_EQ(w.requestCount() - before, 3u);  // the catalogue and the two still missing
    EXPECT_EQ(w.mirrorFile("Contents/MacOS/tool"), "tool one");
}

TEST(UpdateRun, RestartIndexNamingAMissingFileFails) {
    RunWorld w;
    Recorder first;
    // Fills the mirror, so that the second run has just the changed tool left to obtain.
    w.run(first, w.http());
    w.publish({{"Contents/Info.plist", "<plist/>"},
               {"Contents/MacOS/tool", "tool two"},
               {"payload/version.txt", "1"}});
    // The index lists the changed file, but the file is gone.
    auto cat = publish::Catalogue::fromFolder(w.updateFolder, kProduct, updateKeys().catalogue);
    for (const auto& rec : cat.records)
        if (rec.path.find("tool") != std::string::npos) {
            std::string path = rec.path;
            // An index line uses forward slashes, so backslashes in the catalogue's path are
            // replaced first.
            std::replace(path.begin(), path.end(), '\\', '/');
            // One line per file in the form path,checksum,size. Both values are the right ones for
            // the new file, so the entry can fail only because the file itself is absent.
            RootDir::write(w.folders.restartIndex, path + "," + std::to_string(rec.checksum) + "," +
                                                       std::to_string(rec.size) + "\n");
        }
    Recorder r;
    w.run(r, w.http());
    EXPECT_EQ(r.last().state, kLKStatusCheckError);
    EXPECT_EQ(r.last().error, 2u);
    // The one installation is that of the first run; the failed check must not lead to another.
    EXPECT_EQ(w.installs, 1);
}

TEST(UpdateRun, ServerChoiceAndWhatIsShown) {
    struct Case {
        const char* name;
        // A function instead of a value, because the URLs contain the base of a server that exists
        // only once the loop has made its world.
        std::function<UpdatePreferences(RunWorld&)> prefs;
        bool reachable;
        std::vector<int32_t> states;
        uint32_t lastError;
        size_t requests;
    } cases[] = {
        {"primary 404, secondary taken",
         [](RunWorld& w) {
             // The primary asks for a path that is not served, which costs one request; the
             // secondary then takes the catalogue and three files, 5 in all.
             auto p = w.http(w.server.base() + "/missing");
             p.secondaryEnabled = true;
             p.secondary = p.primary;
             p.secondary.url = w.server.base();
             return p;
         },
         true,
         {4, 6, 4, 2, 5, 1},
         0,
         5},
        {"unreachable manual proxy, secondary untried",
         [](RunWorld& w) {
             // The secondary would go through the same proxy. The run ends with error 9 before any
             // request and before state 4 is reported.
             auto p = w.http();
             p.primary.proxy.type = ProxyType::Manual;
             p.primary.proxy.host = "proxy.example";
             p.secondaryEnabled = true;
             p.secondary = p.primary;
             return p;
         },
         false,
         {6},
         9,
         0},
        {"undecodable URL",
         [](RunWorld& w) { return w.http(w.server.base() + "/%zz"); },
         true,
         {6},
         8,
         0},
        {"vendor without credentials",
         [](RunWorld& w) {
             // The missing credentials are noticed before the redirect file is fetched, hence no
             // request at all.
             auto p = w.http();
             p.primary.type = ServerType::Vendor;
             return p;
         },
         true,
         {4, 6},
         6,
         0},
    };
    for (const auto& c : cases) {
        // A new world for each case, so that the mirror is empty and the request count starts at
        // 0.
        RunWorld w;
        auto s = w.services();
        s.reachable = [&](const std::string&) { return c.reachable; };
        Recorder r;
        w.run(r, c.prefs(w), s);
        EXPECT_EQ(r.states(), c.states) << c.name;
        EXPECT_EQ(r.last().error, c.lastError) << c.name;
        EXPECT_FALSE(r.last().more) << c.name;
        EXPECT_EQ(w.requestCount(), c.requests) << c.name;
    }
    // The primary's failure keeps the lock for the secondary.
    RunWorld w;
    Recorder r;
    w.run(r, cases[0].prefs(w));
    auto failed = std::find_if(r.seen.begin(), r.seen.end(),
                               [](const Seen& s) { return s.state == kLKStatusDownloadError; });
    // Guards the dereference below: without a failed report the iterator is the end of the vector.
    ASSERT_NE(failed, r.seen.end());
    EXPECT_TRUE(failed->more);
    EXPECT_EQ(r.last().kind, kLKSecondaryHttp);
}

TEST(UpdateRun, UserInformationNeverShown) {
    RunWorld w;
    std::string base = w.server.base();
    std::string withUser = "http://updater:s3cret@" + base.substr(7) + "/";
    Recorder r;
    w.run(r, w.http(withUser));
    ASSERT_FALSE(r.seen.empty());
    for (const auto& s : r.seen) EXPECT_EQ(s.url.find("s3cret"), std::string::npos) << s.url;
    // The user part is removed from the shown URL and the rest, down to the trailing slash, stays.
    EXPECT_EQ(r.seen[0].url, base + "/");
    // The downloads refuse a URL with a user name in it.
    EXPECT_EQ(r.last().state, kLKStatusDownloadError);
    EXPECT_EQ(r.last().error, 8u);
}

TEST(UpdateRun, VendorRedirectFileOnlyNamesHttp) {
    struct Case {
        const char* redirect;
        std::vector<int32_t> states;
        uint32_t error;
    } cases[] = {
        {"file:///etc/passwd", {4, 6}, 8},
        {"ftp://127.0.0.1/repo", {4, 6}, 8},
        // An http repository goes on to the vendor updater, missing here: 6/7.
        {"http://127.0.0.1:1/repo", {4, 6}, 7},
    };
    for (const auto& c : cases) {
        RunWorld w;
        // The contents of this file are what the run takes as the repository's URL.
        RootDir::write(w.root / "server/vendor/CID/server.txt", c.redirect);
        auto p = w.http();
        p.primary.type = ServerType::Vendor;
        // Credentials are needed to get as far as the redirect file; without them the run ends
        // with error 6 and no request, as in the vendor case of ServerChoiceAndWhatIsShown.
        p.primary.userName = "user";
        p.primary.password = "secret";
        Recorder r;
        w.run(r, p);
        EXPECT_EQ(r.states(), c.states) << c.redirect;
        EXPECT_EQ(r.last().error, c.error) << c.redirect;
        EXPECT_EQ(w.requestCount(), 1u) << c.redirect;  // the redirect file only
    }
}
