// The vendor updater's stand-in (see autoupdate/RuxUpdaterInterface.h for the interface).
//
// A repository (file:// or a plain path, or http://) holds, per product:
//
//     <product>/index.txt   one relative path per line: the distribution's files;
//                           "PATH -> TARGET" puts a link to TARGET there instead
//     <product>/files/...   those files
//     <product>/script      optional, one step a line:
//         available N       updateAvailable answers N (default 16)
//         download N        downloadUpdate answers N without fetching anything
//         details TEXT      the error details after a failure
//         hold NAME         before the second file, wait until <product>/NAME
//                           exists in a local repository (or a cancel)
//
// downloadUpdate empties the distribution folder, fetches every file into it and
// reports each with a "D<path>" event. The configuration it was given is kept in the
// warehouse as "configuration.plist", passwords replaced by "(set)", so that tests
// can read what the daemon passed.
#include <curl/curl.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "autoupdate/RuxUpdaterInterface.h"

namespace fs = std::filesystem;

namespace {

// Implements the updater interface as a table of functions over one heap object per updater.
// create fills that object from an XML configuration; updateAvailable then loads the product's
// script and file list into it, and downloadUpdate works from those two, so it has nothing to
// fetch until updateAvailable has succeeded. Both read the repository through fetch, which picks a
// local folder or HTTP by the repository's prefix. Results are plain integers that
// stringFromResult puts into words, while details holds the particular cause. The cancel flag is
// atomic, so another thread may set it during a download.
constexpr int kCancelled = 1;
constexpr int kCatalogueMissing = 3;
constexpr int kFetchFailed = 5;
constexpr int kDefaultAvailable = 16;
// The pause between two looks at the hold file, and so roughly the longest a cancel goes unnoticed
// during a hold.
constexpr auto kHoldPoll = std::chrono::milliseconds(5);

// A null dictionary, a missing key and a value of another type all give "", so the result of one
// lookup can be passed straight to the next. libplist hands out an allocated copy, which is freed
// here.
std::string stringAt(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string s = value ? value : "";
    free(value);
    return s;
}

uint64_t integerAt(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    uint64_t v = 0;
    if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &v);
    return v;
}

// libcurl may deliver one body in several pieces, hence the append. Returning any other number
// than the bytes offered would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Compares whole path components: "a/b..c" passes, while "", "/a" and "a/../b" are refused.
bool safeRelative(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    for (const auto& part : fs::path(path))
        if (part == ".." || part == ".") return false;
    return true;
}

}  // namespace

// Owns config, and fetch borrows the proxy and credentials nodes from it on each call, so the tree
// must live as long as the object.
struct rux_updater {
    plist_t config = nullptr;
    std::string warehouse, distribution, repository, product;
    void* user = nullptr;
    rux_progress_fn progress = nullptr;
    // Nothing sets this back to false: once cancelled, a later downloadUpdate on the same object
    // stops at its first file.
    std::atomic<bool> cancelled{false};
    // These back the pointers that stringFromResult and errorDetails return, which therefore hold
    // only until the string next changes or the object is destroyed.
    std::string text, details;
    std::map<std::string, std::string> script;
    std::vector<std::string> files;

    ~rux_updater() { plist_free(config); }

    bool local() const { return repository.rfind("http://", 0) != 0; }
    std::string localBase() const {
        return repository.rfind("file://", 0) == 0 ? repository.substr(7) : repository;
    }

    // One file of the product's repository folder.
    bool fetch(const std::string& relative, std::string& body) {
        std::string name = product + "/" + relative;
        // Needed because updateAvailable passes the same string for two fetches and appendBody
        // only adds to it.
        body.clear();
        if (local()) {
            std::ifstream in(localBase() + "/" + name, std::ios::binary);
            if (!in) {
                details = name + ": not found";
                return false;
            }
            std::ostringstream s;
            s << in.rdbuf();
            body = s.str();
            return true;
        }
        CURL* curl = curl_easy_init();
        if (!curl) return false;
        std::string url = repository + (repository.back() == '/' ? "" : "/");
        for (char c : name) url += c == ' ' ? std::string("%20") : std::string(1, c);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // Turns an HTTP status of 400 or more into an error; otherwise the server's error page
        // would be taken for the file, or for a script.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        plist_t proxy = plist_dict_get_item(config, "proxy");
        std::string host = stringAt(proxy, "HTTPProxy");
        // Set even when empty, so that proxy variables in the environment have no effect.
        curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());  // "" = no proxy at all
        if (!host.empty())
            curl_easy_setopt(curl, CURLOPT_PROXYPORT, (long)integerAt(proxy, "HTTPPort"));
        plist_t credentials = plist_dict_get_item(config, "credentials");
        std::string user = stringAt(credentials, "username"),
                    pass = stringAt(credentials, "password");
        if (!user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.c_str());
        }
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) details = name + ": " + curl_easy_strerror(rc);
        return rc == CURLE_OK;
    }

    // Edits a deep copy, because fetch still needs the real password in config.
    void keepConfiguration() {
        plist_t copy = plist_copy(config);
        plist_t credentials = plist_dict_get_item(copy, "credentials");
        // Replaced only when present, so the kept file still shows whether a password was given.
        if (credentials && plist_dict_get_item(credentials, "password"))
            plist_dict_set_item(credentials, "password", plist_new_string("(set)"));
        plist_t proxy = plist_dict_get_item(copy, "proxy");
        if (proxy && plist_dict_get_item(proxy, "HTTPPassword"))
            plist_dict_set_item(proxy, "HTTPPassword", plist_new_string("(set)"));
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(copy, &xml, &length);
        // Failures are not reported: without a writable folder the file is simply absent and
        // create still succeeds.
        std::error_code ec;
        fs::create_directories(warehouse, ec);
        std::ofstream(warehouse + "/configuration.plist", std::ios::binary | std::ios::trunc)
            .write(xml, length);
        free(xml);
        plist_free(copy);
    }
};

namespace {

rux_updater* create(const char* xml, size_t length) {
    plist_t config = nullptr;
    plist_from_xml(xml, static_cast<uint32_t>(length), &config);
    if (!config || plist_get_node_type(config) != PLIST_DICT) {
        plist_free(config);
        return nullptr;
    }
    auto* u = new rux_updater;
    // From here the object owns the tree, so the delete on the refusal path below frees it too.
    u->config = config;
    u->warehouse = stringAt(config, "localRepository");
    u->distribution = stringAt(config, "distributionDirectory");
    u->repository = stringAt(config, "repository");
    plist_t ids = plist_dict_get_item(config, "productIDs");
    // Just the first product is served; further entries are ignored.
    if (ids && plist_get_node_type(ids) == PLIST_ARRAY && plist_array_get_size(ids) > 0) {
        plist_t first = plist_array_get_item(ids, 0);
        char* value = nullptr;
        // For an entry that is not a string, value stays null and the product becomes "", which
        // the check below refuses.
        if (plist_get_node_type(first) == PLIST_STRING) plist_get_string_val(first, &value);
        u->product = value ? value : "";
        free(value);
    }
    if (u->warehouse.empty() || u->distribution.empty() || u->repository.empty() ||
        !safeRelative(u->product)) {
        delete u;
        return nullptr;
    }
    u->keepConfiguration();
    return u;
}

void destroy(rux_updater* u) {
    delete u;
}

void setProgress(rux_updater* u, void* user, rux_progress_fn progress) {
    u->user = user;
    u->progress = progress;
}

int updateAvailable(rux_updater* u) {
    std::string body;
    // Steps from an earlier call must not outlive a script that has since changed or gone.
    u->script.clear();
    if (u->fetch("script", body)) {
        std::istringstream lines(body);
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first space: "details disk full" stores "disk full" under "details". A
            // line without a space is skipped.
            auto space = line.find(' ');
            if (space != std::string::npos)
                u->script[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    // The script is optional, and its failed fetch has just left a "not found" text here.
    u->details.clear();
    if (!u->fetch("index.txt", body)) return kCatalogueMissing;
    u->files.clear();
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) u->files.push_back(line);
    if (u->script.count("details")) u->details = u->script["details"];
    // The index must be readable even when the script sets the answer. With "available 17" the
    // caller gets 17, but the file list is loaded all the same.
    return u->script.count("available") ? atoi(u->script["available"].c_str()) : kDefaultAvailable;
}

int downloadUpdate(rux_updater* u) {
    // Comes before the folder is emptied, so a scripted result leaves the distribution as it was.
    if (u->script.count("download")) return atoi(u->script["download"].c_str());
    std::error_code ec;
    fs::remove_all(u->distribution, ec);
    fs::create_directories(u->distribution, ec);
    for (size_t i = 0; i < u->files.size(); ++i) {
        const std::string& path = u->files[i];
        // At index 1 the first file is already written and reported, so a test can act in
        // mid-download. A list of one entry never waits.
        if (i == 1 && u->script.count("hold") && u->local()) {
            std::string flag = u->localBase() + "/" + u->product + "/" + u->script["hold"];
            while (!u->cancelled && !fs::exists(flag)) std::this_thread::sleep_for(kHoldPoll);
        }
        // Checked once per entry: a cancel during a fetch takes effect before the next entry, and
        // one during the last entry still ends in 0.
        if (u->cancelled) return kCancelled;
        std::string body;
        if (auto arrow = path.find(" -> "); arrow != std::string::npos) {
            // A distribution as a hostile repository could leave it.
            if (!safeRelative(path.substr(0, arrow))) return kFetchFailed;
            // For "lib/a -> ../b" the link is "lib/a", and skipping the four characters of the
            // arrow leaves "../b" as its target.
            fs::path link = fs::path(u->distribution) / path.substr(0, arrow);
            fs::create_directories(link.parent_path(), ec);
            // The target is stored as written and need not exist. This call resets ec, so a folder
            // that could not be made shows up as its failure. Links send no progress event.
            fs::create_symlink(path.substr(arrow + 4), link, ec);
            if (ec) return kFetchFailed;
            continue;
        }
        if (!safeRelative(path) || !u->fetch("files/" + path, body)) return kFetchFailed;
        fs::path target = fs::path(u->distribution) / path;
        fs::create_directories(target.parent_path(), ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        if (!out) return kFetchFailed;
        out.close();
        std::string event = "D" + path;
        // A callback that answers zero ends the download as cancelled, and the files written so
        // far stay. The event text is valid only during the call.
        if (u->progress && !u->progress(u, u->user, event.c_str(), body.size())) return kCancelled;
    }
    return 0;
}

const char* stringFromResult(rux_updater* u, int result) {
    switch (result) {
        case 0:
            u->text = "Success";
            break;
        case kCancelled:
            u->text = "Operation cancelled";
            break;
        case kCatalogueMissing:
            u->text = "Catalogue could not be read";
            break;
        case kFetchFailed:
            u->text = "Download failed";
            break;
        case 16:
            u->text = "Update available";
            break;
        case 17:
            u->text = "No update available";
            break;
        default:
            u->text = "Error " + std::to_string(result);
            break;
    }
    return u->text.c_str();
}

const char* errorDetails(rux_updater* u) {
    return u->details.c_str();
}

void cancel(rux_updater* u) {
    u->cancelled = true;
}

// The entries are positional, so their order must match the members of the interface struct.
const rux_updater_interface kInterface = {
    RUX_UPDATER_INTERFACE_VERSION,
    create,
    destroy,
    setProgress,
    updateAvailable,
    downloadUpdate,
    stringFromResult,
    errorDetails,
    cancel,
};

}  // namespace

// C linkage and default visibility let a host find this function by its plain name in the loaded
// library. The table is static and not the caller's to free.
extern "C" __attribute__((visibility("default"))) const rux_updater_interface*
rux_updater_get_interface() {
    return &kInterface;
}
