// ZelmorUpdate against the daemon with its scripted engine: the exact texts on
// both streams and the exit status for every state the daemon reports.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "ClientProcess.h"
#include "DaemonFixture.h"

using namespace autoupdate;
using namespace update_test;

namespace {

// A world in which the client, also as nobody, reaches the daemon's world socket.
struct ClientWorld : DaemonWorld {
    explicit ClientWorld(const foundation::Dictionary& prefs = usable()) : DaemonWorld(prefs) {
        chmod(root.path().c_str(), 0755);
    }
};

// The not-configured text and what an administrator sets, naming the world's file.
std::string notConfigured(const ClientWorld& w) {
    return "Zelmor AutoUpdate is not configured!\n\nName an update server in " +
           (w.root / "etc/zelmor/com.zelmor.wob.plist") +
           ": PrimaryServerType 1 (HTTP) or 2 (file share) and PrimaryServerURL;\n"
           "the vendor service (type 0) also needs a user name and password from the settings "
           "server.\nThen restart the daemon: \"systemctl restart zelmor-autoupdate\".\n";
}

}  // namespace

TEST(UpdateClient, FinalStatesTextsAndExitStatus) {
    struct Case {
        int state;
        int error;
        std::string out, err;
        int exit = 0;
    } cases[] = {
        {0, 0, "Zelmor Anti-Virus is up-to-date\n\n", ""},
        {1, 0, "", "Zelmor Anti-Virus was updated"},
        {6, 0, "", "Access was denied!\n\n"},
        {6, 1, "", "Proxy authenication required!\n\n"},
        {6, 2, "", "Connection timed out!\n\n"},
        {6, 3, "", "Server could not be found!\n\n"},
        {6, 4, "", "Server was not available! \n\n"},
        {6, 5, "", "Server was not available!\n\n"},
        {6, 6, "", "Server error occured!\n\n"},
        {6, 7, "", "Unexpected error occured!\n\n"},
        {6, 8, "", "URL is invalid!\n\n"},
        {6, 9, "", "Proxy server was not available!\n\n"},
        {7, 0, "", "Server was not available!\n\n"},
        {7, 1, "", "Server error occured\n\n"},
        {7, 2, "", "Server was not available!\n\n"},
        {7, 3, "", "Unexpected error occured!\n\n"},
        {8, 0, "", "Update failed!\n\n"},
        {8, 1, "", "Verification failed!\n\n"},
        {8, 2, "", "Unexpected error occured!\n\n"},
        {8, 3, "", "Update failed!\n\n"},
        {8, 4, "", "Unexpected error occured!\n\n"},
        {9, 0, "", "Server is invalid!\n\n"},
        {9, 1, "", "Server is invalid!\n\n"},
        {9, 2, "", "Unexpected error occured!\n\n"},
        {10, 3, "", "URL is invalid!\n\n"},
        {10, 0, "", "Server could not be found!\n\n"},
        {10, 1, "", "Server could not be found!\n\n"},
        {12, 0, "", "Update was cancelled!\n\n"},
        // An error word the daemon never sends is the client's own fault (and ends
        // the daemon's logging too: last).
        {6, 10, "", "ZelmorUpdate: OutputStatus switch\n", 22},
    };
    ClientWorld w;
    auto d = w.start();
    int n = 0;
    for (const auto& c : cases) {
        // Each case's server differs, so that no report equals the one before.
        w.setScript("report " + std::to_string(c.state) + " error=" + std::to_string(c.error) +
                    " url=http://updates.example/" + std::to_string(n++) + "\n");
        ClientProcess client;
        EXPECT_EQ(client.finish(), c.exit) << c.state << "/" << c.error;
        EXPECT_EQ(client.out(), kBanner + c.out) << c.state << "/" << c.error;
        EXPECT_EQ(client.err(), c.err) << c.state << "/" << c.error;
        // The daemon is idle again before the next case asks it to update.
        if (c.exit == 0) {
            ASSERT_EQ(w.traceLines(3 * n).size(), 3u * n);
        }
    }
}

// Follows a run step by step: each report waits for the test, which lets it go
// once the client has shown everything up to it.
TEST(UpdateClient, FollowsRunningUpdate) {
    struct Step {
        std::string report, err;
    };
    struct Run {
        std::vector<Step> steps;
        std::string out;
    } runs[] = {
        {{{"4 kind=0", "Checking primary server...\n\n"},
          {"2 kind=0 bytes=3/100", "Downloaded 0%\n"},
          {"2 kind=0 bytes=7/100", ""},
          {"2 kind=0 bytes=12/100", "Downloaded 10%\n"},
          {"5 kind=0", "\nUpdating Zelmor Anti-Virus...\n\n"},
          {"1 kind=0", "Zelmor Anti-Virus was updated"}},
         ""},
        // Byte counts above 2 GiB; an unknown total shows nothing; the vendor
        // updater's notice once.
        {{{"3 kind=1 bytes=0/0", ""},
          {"3 kind=1 bytes=3000000000/4000000000", "Copied 70%\n"},
          {"4 kind=3", "\nChecking secondary server...\n\n"},
          {"16 kind=5 files=0/0", "Downloading...\n\n"},
          {"16 kind=5 files=1/1 bytes=10/10", ""},
          {"0 kind=5", ""}},
         "Zelmor Anti-Virus is up-to-date\n\n"},
    };
    ClientWorld w;
    auto d = w.start();
    size_t traced = 0;
    for (const auto& run : runs) {
        std::string script = "report " + run.steps[0].report + " url=http://updates.example/av\n";
        for (size_t i = 1; i < run.steps.size(); ++i)
            script += "await s" + std::to_string(i) + "\nreport " + run.steps[i].report +
                      " url=http://updates.example/av\n";
        w.setScript(script);
        ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
        traced += 2;  // the job and its first report
        ASSERT_EQ(w.traceLines(traced).size(), traced);
        // The daemon is updating already: the client asks for no update and shows
        // the current state at once.
        ClientProcess client;
        std::string err = run.steps[0].err;
        ASSERT_TRUE(client.waitForError(err)) << client.err();
        for (size_t i = 1; i < run.steps.size(); ++i) {
            w.release("s" + std::to_string(i));
            err += run.steps[i].err;
            // The step's report was answered (the job's end may follow at once).
            ASSERT_GE(w.traceLines(++traced).size(), traced);
            ASSERT_TRUE(client.waitForError(err)) << client.err();
        }
        EXPECT_EQ(client.finish(), 0);
        EXPECT_EQ(client.out(), kBanner + run.out);
        EXPECT_EQ(client.err(), err);
        ASSERT_EQ(w.traceLines(++traced).size(), traced);  // the job's end
        for (size_t i = 1; i < run.steps.size(); ++i)
            fs::remove(w.engineDir + "/s" + std::to_string(i));
    }
}

TEST(UpdateClient, ControlCAsksToCancel) {
    auto user = nobody();
    struct Case {
        const char* name;
        bool asNobody;
        bool startedByRoot;  // the update was running before the client came
        std::string err;
    } cases[] = {
        // Root cancels through the owner-only socket.
        {"root", false, false,
         "Checking primary server...\n\nCancelling update...\n\nUpdate was cancelled!\n\n"},
        // Others may cancel only what was started from the socket for everyone.
        {"nobody, own update", true, false,
         "Checking primary server...\n\nCancelling update...\n\nUpdate was cancelled!\n\n"},
        {"nobody, root's update", true, true, "Checking primary server...\n\n"},
    };
    for (const auto& c : cases) {
        if (c.asNobody && (geteuid() != 0 || !user))
            GTEST_SKIP() << "dropping to the user nobody needs root and that user";
        ClientWorld w;
        w.setScript(
            "report 4 kind=0 url=http://updates.example/av\nawait go\nreport 2 kind=0 "
            "bytes=1/10 url=http://updates.example/av\nawait done\nreport 0 kind=0\n");
        auto d = w.start();
        if (c.startedByRoot) {
            ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
        }
        ClientProcess client(c.asNobody ? user : std::nullopt);
        ASSERT_TRUE(client.waitForError("Checking primary server...\n\n")) << c.name;
        client.signal(SIGINT);
        if (c.startedByRoot) {
            EXPECT_EQ(client.finish(), 0) << c.name;
        } else {
            ASSERT_TRUE(client.waitForError("Cancelling update...\n\n")) << c.name;
            // The run's next report is answered with abort.
            w.release("go");
            EXPECT_EQ(client.finish(), 0) << c.name;
        }
        EXPECT_EQ(client.out(), kBanner + "\n") << c.name;
        EXPECT_EQ(client.err(), c.err) << c.name;
        w.release("go");
        w.release("done");
    }
}

TEST(UpdateClient, DaemonStoppingDuringInstallationEndsQuietly) {
    ClientWorld w;
    w.setScript(
        "report 5 kind=0 url=http://updates.example/av\nawait go\nreport 5 kind=0 "
        "url=http://updates.example/av\n");
    auto d = w.start();
    ClientProcess client;
    ASSERT_TRUE(client.waitForError("Updating Zelmor Anti-Virus...\n\n"));
    ASSERT_TRUE(client.waitIdle());
    // The stop must be in before the engine's next report, which it answers with abort.
    ASSERT_TRUE(signalTaken(d->pid(), SIGTERM));
    w.release("go");
    EXPECT_EQ(client.finish(), 0);
    EXPECT_EQ(client.out(), kBanner);
    EXPECT_EQ(client.err(), "Updating Zelmor Anti-Virus...\n\n");
    EXPECT_EQ(d->stop(0), 0);
}

// Each text is followed by what to do next.
TEST(UpdateClient, NotConfiguredOrNoDaemon) {
    {
        ClientWorld w(foundation::Dictionary{});
        auto d = w.start();
        ClientProcess client;
        EXPECT_EQ(client.finish(), 1);
        EXPECT_EQ(client.out(), kBanner + notConfigured(w));
        EXPECT_EQ(client.err(), "");
    }
    {
        // The settings went while the client was asking: a final state.
        ClientWorld w;
        w.setScript("report 15 error=0\n");
        auto d = w.start();
        ClientProcess client;
        EXPECT_EQ(client.finish(), 0);
        EXPECT_EQ(client.out(), kBanner + notConfigured(w));
        EXPECT_EQ(client.err(), "");
    }
    ClientWorld w;
    ClientProcess client;
    EXPECT_EQ(client.finish(), 1);
    EXPECT_EQ(client.out(), kBanner);
    // Root speaks to the owner-only socket.
    EXPECT_EQ(client.err(), "Error: create socket signature " + w.secure +
                                "!\n\nThe update daemon is not running: start it with "
                                "\"systemctl enable --now zelmor-autoupdate\".\n");
}
