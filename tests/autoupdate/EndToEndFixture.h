// The real update daemon end to end: ZelmorAutoUpdate with its production engine
// under a private ZELMOR_ROOT, with every process it talks to real or a stand-in
// of this project, and update folders published and signed at test time.
//
//   EndToEndWorld w;                  // root, private bus, settings server, log
//                                     // listener, Trellick, share helpers, keys,
//                                     // and an HTTP server on 127.0.0.1 serving
//                                     // w.serverFolder
//   w.publish("1");                   // version 1 of a small package as w.cid()
//   w.publish("2", {{"extra.txt", "x"}});   // with more files (or other contents)
//   w.usePreferences(w.httpPrimary(w.server.base()));
//   auto daemon = w.startDaemon();
//   auto client = w.runClient();      // ZelmorUpdate; client->finish(), out(), err()
//   w.installedVersion(), w.lastUpdated(), w.persistedState(), w.logTexts()
//
// Server behaviour per path: w.server.setRoutes(...) with the scripted server's
// answers ("status", "send", "stall", "pauses", ...); w.release(name) creates the
// file a "pauses" entry made by w.pauseAt(name) waits for. Targets are as the
// daemon asks for them: w.target("payload/opt/zelmor/version").
//
// The credentials the settings server holds are given to the constructor already
// encoded: EndToEndWorld w(EndToEndWorld::credentials("Primary", "jo", "pw")).
//
// The published package: its deployer (the stand-in Rollsetter, started by Trellick)
// installs the payload of the installed update folder below w.root/"installed", so
// "opt/zelmor/version" there tells which version was installed. A deployer that
// waits first: publish("1", {}, w.heldDeployer()); w.waitDeployerUp();
// w.letDeployerGo().
//
// The vendor service: w.useVendorService("/vendor/") and w.installUpdaterLibrary();
// the stand-in library reads w.vendorRepository() ("index.txt", "files/...").
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CatalogueWriter.h"
#include "ClientProcess.h"
#include "DaemonFixture.h"
#include "FileServer.h"
#include "SigningFixture.h"
#include "autoupdate/settings/Credentials.h"
#include "autoupdate/settings/UpdateKeys.h"
#include "autoupdate/vendor/UpdaterWrapper.h"
#include "support/WaitLimits.h"

namespace update_test {

inline const std::string kUpdateDaemon =
    std::string(ZELMOR_BINARY_DIR) + "/src/autoupdate/ZelmorAutoUpdate";
inline const std::string kInstallHelper = std::string(ZELMOR_BINARY_DIR) + "/src/tools/Trellick";
inline const std::string kDeployerStandIn =
    std::string(ZELMOR_BINARY_DIR) + "/standins/rollsetter/Rollsetter";
inline const std::string kUpdaterLibraryStandIn =
    std::string(ZELMOR_BINARY_DIR) + "/standins/vendor-updater/libruxupdater.so";

// Keys and certificates take seconds to make: one set per test program.
inline Pki& sharedPki() {
    static Pki pki;
    return pki;
}

class EndToEndWorld : public DaemonWorld {
  public:
    // As the product's configuration names them.
    static constexpr const char* kProduct = "{7C1E4A52-3B9D-4F60-8E2A-5D1C9B7F0A34}";
    static constexpr const char* kCatalogue = "catalog.dat";
    static constexpr const char* kPackage = "Zelmor Anti-Virus.pkg";
    static constexpr const char* kDeployer = "Zelmor Anti-Virus.pkg/Contents/MacOS/Rollsetter";
    static constexpr const char* kPackageInfo =
        "Contents/Packages/ZelmorAV.mpkg/Contents/Info.plist";
    static constexpr const char* kVersionFile = "payload/opt/zelmor/version";

    std::string serverFolder = root / "server";  // what the HTTP server serves
    std::string cache = root / "var/cache/zelmor/com.zelmor.wob";
    std::string mirror = cache + "/CID";
    std::string restart = cache + "/Download";
    std::string restartIndex = restart + "/rstrtidx.txt";
    std::string stateList = root / "var/lib/zelmor/com.zelmor.wob.plist";
    std::string installed = root / "installed";
    std::string shareConfig = root / "shares.conf";
    ScriptedHttpServer server{root, "", serverFolder, "server"};

    explicit EndToEndWorld(const foundation::Dictionary& updateSettings = {})
        : DaemonWorld(foundation::Dictionary{{"UpdateInterval", 0}}, updateSettings) {
        // Clients run as other users must reach the sockets.
        chmod(root.path().c_str(), 0755);
        std::string helpers = root / "opt/zelmor/libexec";
        fs::create_directories(helpers);
        fs::create_symlink(kInstallHelper, helpers + "/Trellick");
        // The share helpers start with no argument and an empty environment: a
        // script in their place passes the stand-in its configuration.
        for (const auto& [name, command] :
             {std::pair{"Mountprop", zelmor_test::standinPath("mountprop/Mountprop") +
                                         " --config " + shareConfig},
              std::pair{"Unmountprop", zelmor_test::standinPath("unmountprop/Unmountprop")}}) {
            RootDir::write(helpers + "/" + name, "#!/bin/sh\nexec " + command + "\n");
            chmod((helpers + "/" + name).c_str(), 0755);
        }
        RootDir::write(shareConfig, "");
        writeFile(root / "etc/zelmor/update/ps_rootca.crt", sharedPki().pem("root"));
        writeFile(root / "etc/zelmor/update/ps.crl", "");
        fs::create_directories(serverFolder);
        fs::create_directories(root / "release");
    }

    // The settings server's entries for one server ("Primary" or "Secondary").
    static foundation::Dictionary credentials(const std::string& slot, const std::string& user,
                                              const std::string& password) {
        return {{slot + "ServerUserName", encoded(user)},
                {slot + "ServerPassword", encoded(password)}};
    }
    static std::string encoded(const std::string& text) {
        return autoupdate::encodeCredential(autoupdate::utf8ToUtf16(text),
                                            autoupdate::updateKeys().credential);
    }

    // Preferences of an HTTP primary server at `url`.
    static foundation::Dictionary httpPrimary(const std::string& url) {
        return {{"PrimaryServerType", 1}, {"PrimaryServerURL", url}};
    }
    // The machine's preferences; the daemon reads them when it starts. Never
    // scheduled, so that only the test starts updates.
    void usePreferences(foundation::Dictionary prefs) {
        prefs["UpdateInterval"] = 0;
        RootDir::writePlist(root / "etc/zelmor/com.zelmor.wob.plist", prefs);
    }

    // The update folder on the server (also what a share serves).
    std::string cid() const { return serverFolder + "/CID"; }
    // The request target of a file of the update folder.
    static std::string target(const std::string& path) {
        std::string t = "/CID/";
        for (char c : path) t += c == ' ' ? std::string("%20") : std::string(1, c);
        return t;
    }

    // The deployer every published package has unless told otherwise: installs the
    // installed update folder's payload below `installed`.
    std::string deployer() const {
        return "exec " + kDeployerStandIn + " --install --payload " + mirror + "/payload --root " +
               installed + "\n";
    }
    // A deployer that says it is up and then waits until the test lets it go, then
    // runs `then` (the standard deployer unless said). The helper starts it in a
    // session of its own, so it outlives the daemon and the test: a test that fails
    // before it lets go must not leave it waiting for ever.
    std::string heldDeployer(const std::string& then = "") const {
        return "echo up > " + root / "release/deployer-up" + "\nend=$(($(date +%s) + " +
               std::to_string(zelmor_test::kHangLimit.count()) + "))\nwhile [ ! -e " +
               root / "release/deployer-go" +
               " ]; do\n    [ \"$(date +%s)\" -lt \"$end\" ] || exit 1\n    sleep 0.01\ndone\n" +
               (then.empty() ? deployer() : then);
    }
    bool waitDeployerUp(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return !waitForLines(root / "release/deployer-up", 1, limit).empty();
    }
    void letDeployerGo() { release("deployer-go"); }

    // Publishes version `version` as the update folder: the package with that
    // version and `deployerScript`, the payload's version file, `files` (path,
    // contents; a contents replaces the standard file of that path), a manifest
    // signed by `signer` (the test's signer unless said) listing them, and the
    // catalogue of it all.
    void publish(const std::string& version,
                 const std::vector<std::pair<std::string, std::string>>& files = {},
                 const std::string& deployerScript = "", const std::string& signer = "signer") {
        std::string folder = cid();
        fs::remove_all(folder);
        std::map<std::string, std::string> contents{
            {kDeployer, "#!/bin/sh\n" + (deployerScript.empty() ? deployer() : deployerScript)},
            {kVersionFile, version + "\n"},
            {kPackageInfo, plistText(foundation::Dictionary{{"CFBundleVersion", version}})}};
        for (const auto& [path, text] : files) contents[path] = text;
        std::vector<std::string> lines{"# version " + version};
        for (const auto& [path, text] : contents) {
            writeFile(folder + "/" + path, text);
            std::string published = path;
            std::replace(published.begin(), published.end(), '/', '\\');
            lines.push_back(sharedPki().line(published, text));
        }
        chmod((folder + "/" + kDeployer).c_str(), 0755);
        writeFile(folder + "/manifest.dat", sharedPki().manifest(lines, signer));
        const auto& key = autoupdate::updateKeys().catalogue;
        writeFile(folder + "/" + kCatalogue,
                  publish::Catalogue::fromFolder(folder, kProduct, key).bytes(key));
    }

    // The vendor distribution service at `path` on the scripted server (the daemon
    // then asks it for the redirect file "<path>CID/server.txt").
    void useVendorService(const std::string& path) {
        std::string file = root / "opt/zelmor/share/wob.plist";
        auto config = foundation::readPropertyListFile(file).value().asDictionary();
        config["URL"] = server.base() + path;
        RootDir::writePlist(file, config);
    }
    // The updater library's stand-in where the daemon loads it from.
    void installUpdaterLibrary(mode_t mode = 0644) const {
        std::string library = autoupdate::updaterLibraryPath();
        fs::create_directories(fs::path(library).parent_path());
        fs::copy_file(kUpdaterLibraryStandIn, library, fs::copy_options::overwrite_existing);
        chmod(library.c_str(), mode);
    }
    // Where the stand-in finds the product on the scripted server: below "/repo",
    // the product identifier without its braces.
    std::string vendorRepository() const {
        std::string product = kProduct;
        return serverFolder + "/repo/" + product.substr(1, product.size() - 2);
    }

    // A scripted answer's "pauses" entry: wait before body byte `offset` until
    // release(name).
    std::string pauseAt(size_t offset, const std::string& name) const {
        return "[" + std::to_string(offset) + ", \"" + (root / ("release/" + name)) + "\"]";
    }
    void release(const std::string& name) { RootDir::write(root / ("release/" + name), ""); }

    std::unique_ptr<DaemonProcess> startDaemon(const std::vector<std::string>& args = {}) {
        return std::make_unique<DaemonProcess>(args, world, true, std::vector<std::string>{},
                                               kUpdateDaemon);
    }
    std::unique_ptr<ClientProcess> runClient(std::optional<passwd> as = std::nullopt) {
        return std::make_unique<ClientProcess>(as);
    }

    // The texts of the log entries the daemon sent the log listener, waiting until
    // there are at least `count`.
    std::vector<std::string> logTexts(size_t count = 0,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<std::string> texts;
        for (const auto& line : waitForLines(logFile, count, limit)) {
            // <sender>\t<kind>\t<time>\t<text>
            size_t at = std::string::npos;
            for (int tab = 0; tab < 3; ++tab) {
                at = line.find('\t', at + 1);
                if (at == std::string::npos) break;
            }
            texts.push_back(at == std::string::npos ? line : line.substr(at + 1));
        }
        return texts;
    }

    // "" when nothing was installed.
    std::string installedVersion() const {
        auto lines = RootDir::readLines(installed + "/opt/zelmor/version");
        return lines.empty() ? "" : lines[0];
    }
    std::optional<std::string> lastUpdated() const { return stateEntry("LastUpdated"); }
    std::optional<std::string> installedBundleVersion() const {
        return stateEntry("CFBundleVersion");
    }
    // The state the daemon persisted, -1 when none.
    int64_t persistedState() const {
        auto v = foundation::readPropertyListFile(statusFile);
        if (!v || !v.value().isDictionary()) return -1;
        return v.value()["LastState"].integerOr(-1);
    }
    // The daemon wakes its clients before it persists a final state: waits until
    // `state` is persisted; false when `limit` passes first.
    bool waitPersisted(int64_t state,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return zelmor_test::waitUntil([&] { return persistedState() == state; }, limit,
                                      "state " + std::to_string(state) + " persisted");
    }
    std::string mirrorFile(const std::string& path) const { return readFile(mirror + "/" + path); }

    // Whether a daemon holds the update lock.
    bool lockHeld() const {
        foundation::UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
        return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    }

  private:
    std::optional<std::string> stateEntry(const std::string& key) const {
        auto v = foundation::readPropertyListFile(stateList);
        if (!v || !v.value().isDictionary() || !v.value()[key].isString()) return std::nullopt;
        return v.value()[key].stringOr("");
    }
    std::string plistText(const foundation::Value& value) {
        std::string file = root / "plist.tmp";
        RootDir::writePlist(file, value);
        return readFile(file);
    }
};

// A client of the world socket that follows the status as ZelmorUpdate does: each
// next() sends the last record received (the first time one that never matches)
// and waits for the daemon's answer.
class StatusWatcher {
  public:
    explicit StatusWatcher(const std::string& socket) : fd_(connectTo(socket)) {
        last_.state = autoupdate::kLKStatusNone;
    }
    std::optional<lk_status_record> next(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!fd_ || !sendMessage(fd_.get(), autoupdate::kLKGetStatus, last_)) return std::nullopt;
        auto m = receiveMessage(fd_.get(), limit);
        if (!m) return std::nullopt;
        last_ = m->record;
        return last_;
    }

  private:
    foundation::UniqueFd fd_;
    lk_status_record last_{};
};

}  // namespace update_test
