#include "autoupdate/fetch/Download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "autoupdate/base/PercentEscape.h"
#include "autoupdate/base/SettingFile.h"
#include "autoupdate/base/SystemLog.h"
#include "autoupdate/fetch/AutoUpdateUtility.h"
#include "autoupdate/fetch/ShareOwner.h"
#include "autoupdate/fetch/ShareRead.h"
#include "autoupdate/report/StatusLog.h"
#include "autoupdate/settings/UpdateKeys.h"
#include "foundation/core/HexDigit.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "platform/crypto/Qzv.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {

constexpr int kMaxRedirects = 5;
constexpr int kMaxAuthTries = 5;
constexpr mode_t kFileMode = 0755;
constexpr std::chrono::seconds kAskEvery{1};
// Copies inside the kernel need no buffer; larger steps cost fewer calls, and the
// progress callback still hears of each one.
constexpr size_t kInKernelStep = size_t{16} << 20;

CURLSH* shareHandle(void* p) {
    return static_cast<CURLSH*>(p);
}

// The download word of a libcurl failure before any answer of the server was read:
// the name, the connection or TLS (3), a time limit (2), or an answer that is no
// HTTP answer (4).
struct CurlWord {
    CURLcode code;
    uint32_t word;
};
constexpr CurlWord kFirstReadWords[] = {
    {CURLE_OPERATION_TIMEDOUT, kDownloadTimedOut},
    {CURLE_GOT_NOTHING, kDownloadServerError},
    {CURLE_WEIRD_SERVER_REPLY, kDownloadServerError},
    {CURLE_HTTP_RETURNED_ERROR, kDownloadServerError},
    {CURLE_BAD_CONTENT_ENCODING, kDownloadServerError},
    {CURLE_UNSUPPORTED_PROTOCOL, kDownloadServerError},
    {CURLE_TOO_MANY_REDIRECTS, kDownloadServerError},
    {CURLE_HTTP2, kDownloadServerError},
    {CURLE_HTTP2_STREAM, kDownloadServerError},
};
uint32_t firstReadWord(CURLcode code) {
    for (const CurlWord& w : kFirstReadWords)
        if (w.code == code) return w.word;
    return kDownloadConnectFailed;
}

// The word of a failure while the body was being read.
uint32_t transferReadWord(CURLcode code) {
    return code == CURLE_OPERATION_TIMEDOUT ? kDownloadTimedOut : kDownloadReadFailed;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(std::string_view text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(b, e - b + 1));
}

constexpr const char* kSchemeChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// A parsed URL.
class Url {
  public:
    Url() : u_(curl_url()) {}
    ~Url() { curl_url_cleanup(u_); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;

    // `text` absolute, or relative to what this URL holds. An absolute URL with an
    // empty host is refused: the parser would take the path for the host.
    bool set(const std::string& text) {
        size_t p = text.find("://");
        if (p != std::string::npos && p > 0 && text.find_first_not_of(kSchemeChars) == p &&
            (p + 3 == text.size() ||
             std::string_view("/?#").find(text[p + 3]) != std::string_view::npos))
            return false;
        return curl_url_set(u_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* p = nullptr;
        if (curl_url_get(u_, which, &p, flags) != CURLUE_OK || !p) return std::nullopt;
        std::string s(p);
        curl_free(p);
        return s;
    }
    std::string text() const { return part(CURLUPART_URL).value_or(""); }
    bool webScheme() const {
        std::string s = lowercase(part(CURLUPART_SCHEME).value_or(""));
        return s == "http" || s == "https";
    }
    std::string host() const { return part(CURLUPART_HOST).value_or(""); }
    bool hasUserInfo() const {
        return part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
    }
    // scheme://host:port: what credentials are bound to.
    std::string origin() const {
        return lowercase(part(CURLUPART_SCHEME).value_or("")) + "://" + lowercase(host()) + ":" +
               part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    }

  private:
    CURLU* u_;
};

// A "Location" with its escapes replaced and then added again, so that what the
// server escaped and what it did not come out the same way.
std::string reescaped(std::string_view location) {
    std::string plain;
    for (size_t i = 0; i < location.size(); ++i) {
        int hi, lo;
        if (location[i] == '%' && i + 2 < location.size() &&
            (hi = foundation::hexDigitValue(location[i + 1])) >= 0 &&
            (lo = foundation::hexDigitValue(location[i + 2])) >= 0) {
            plain += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            plain += location[i];
        }
    }
    return percentEscape(plain, "-._~:/?#[]@!$&'()*+,;=");
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string item = lowercase(trim(text.substr(start, comma - start)));
        while (!item.empty() && item.front() == '.') item.erase(0, 1);
        if (!item.empty()) out.push_back(item);
        start = comma + 1;
    }
    return out;
}

}  // namespace

// Files this downloader wrote and found to match their expected size and keyed
// checksum, as they stood then: inode, size, modification and change times. Any
// write, truncation, mode or link change moves the change time, so a file that
// still has them all is the file that was checked. Destinations are forgotten when
// they are made (a freed inode number comes back for new files).
class Downloader::CheckedFiles {
  public:
    void remember(int fd, uint32_t checksum) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        if (files_.size() >= kMaxRemembered) files_.clear();
        files_[{st.st_dev, st.st_ino}] = {st.st_size, st.st_mtim, st.st_ctim, checksum};
    }
    // The entry of a file that got another name (which moves its change time).
    void relink(const struct stat& st) {
        auto it = files_.find({st.st_dev, st.st_ino});
        if (it != files_.end()) it->second.ctime = st.st_ctim;
    }
    void forget(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) files_.erase({st.st_dev, st.st_ino});
    }
    bool matches(const struct stat& st, uint32_t checksum, uint32_t size) const {
        auto it = files_.find({st.st_dev, st.st_ino});
        if (it == files_.end()) return false;
        const Entry& e = it->second;
        return e.checksum == checksum && e.size == static_cast<off_t>(size) &&
               e.size == st.st_size && same(e.mtime, st.st_mtim) && same(e.ctime, st.st_ctim);
    }

  private:
    // An update's files, many times over.
    static constexpr size_t kMaxRemembered = 65536;
    struct Entry {
        off_t size;
        struct timespec mtime, ctime;
        uint32_t checksum;
    };
    static bool same(const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
    std::map<std::pair<dev_t, ino_t>, Entry> files_;
};

// The destination side of one transfer: the file, its keyed checksum, the bound,
// and the 1 MiB block that is handed to the progress callback and written whole.
// The block is the downloader's: a fresh megabyte per file would be paged in anew
// each time.
class Downloader::Transfer {
  public:
    enum class Stop { None, Abort, Write, Mode, Mismatch };

    Transfer(const UrlGetRequest& request, const UrlProgress& progress, char* block,
             CheckedFiles& checked)
        : request_(request), progress_(progress), block_(block), checked_(checked) {
        check_ = request.listed || request.checksum != 0 || request.size != 0;
        // A checked file may not be longer than its size; the one byte more shows
        // that it is.
        bound_ = check_ ? request.size : request.maxBytes;
        bounded_ = check_ || request.maxBytes != 0;
        if (check_) qzvmac_init(&mac_, updateKeys().catalogue.data());
    }

    bool open() {
        if (file_) return true;
        // A new file, never one written through: a name there may share its file
        // with another folder's (see Downloader::CheckedFiles).
        if (::unlink(request_.destination.c_str()) != 0 && errno != ENOENT)
            return fail(Stop::Write);
        file_.reset(::open(request_.destination.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
        if (!file_) return fail(Stop::Write);
        opened_ = true;
        checked_.forget(file_.get());
        // The umask may have taken bits away; the daemon's umask is not touched
        // (other threads).
        if (::fchmod(file_.get(), kFileMode) != 0) return fail(Stop::Mode);
        return true;
    }

    // Takes bytes read from the source; false once the transfer must stop.
    bool take(const char* data, size_t size) {
        while (size > 0) {
            size_t n = std::min(size, room());
            memcpy(block_ + used_, data, n);
            if (!took(n)) return false;
            data += n;
            size -= n;
        }
        return true;
    }

    // Where a read may put bytes straight into the block, and how many: never more
    // than the bound lets through.
    char* space() { return block_ + used_; }
    size_t room() const {
        size_t n = kTransferBlock - used_;
        return bounded_ ? static_cast<size_t>(std::min<uint64_t>(n, bound_ + 1 - total_)) : n;
    }
    // Counts `n` bytes put at space(); false once the transfer must stop.
    bool took(size_t n) {
        if (!open()) return false;
        used_ += n;
        total_ += n;
        if (used_ == kTransferBlock && !flush()) return false;
        if (bounded_ && total_ > bound_) {
            if (!flush()) return false;
            return fail(Stop::Mismatch);
        }
        return true;
    }

    // Hands the block to the progress callback and writes it.
    bool flush() {
        if (used_ == 0) return true;
        if (progress_ && progress_(static_cast<uint32_t>(used_)) != 0) return fail(Stop::Abort);
        const char* p = block_;
        size_t left = used_;
        // The block's own call was answered just now: it stands for the first write.
        // Each further write (a short one left bytes over) is asked for again; every
        // call is a synchronous report to the main thread.
        for (bool first = true; left > 0; first = false) {
            if (!first && progress_ && progress_(0) != 0) return fail(Stop::Abort);
            ssize_t n = ::write(file_.get(), p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(Stop::Write);
            p += n;
            left -= static_cast<size_t>(n);
        }
        if (check_) qzvmac_buffer(&mac_, block_, static_cast<uint32_t>(used_));
        used_ = 0;
        return true;
    }

    // After the last byte: flushes, and checks size and checksum when asked to.
    bool finish() {
        if (!open() || !flush()) return false;
        if (check_ && (qzvmac_finalise32(&mac_) != request_.checksum || total_ != request_.size))
            return fail(Stop::Mismatch);
        return true;
    }

    // Gives the destination the times of `source` (local copies).
    void keepTimes(const struct stat& source) {
        struct timespec times[2] = {source.st_atim, source.st_mtim};
        ::futimens(file_.get(), times);
    }

    // After a successful check: the file as it now stands matched.
    void rememberChecked() {
        if (check_ && file_) checked_.remember(file_.get(), request_.checksum);
    }

    // Closes the file; after a failure, removes it.
    void close(bool failed) {
        file_.reset();
        if (failed && opened_) ::unlink(request_.destination.c_str());
    }

    Stop stop() const { return stop_; }
    void setStop(Stop s) { stop_ = s; }
    int fd() const { return file_.get(); }
    bool check() const { return check_; }
    bool bounded() const { return bounded_; }
    uint64_t bound() const { return bound_; }
    uint64_t total() const { return total_; }
    void add(uint64_t n) { total_ += n; }

  private:
    bool fail(Stop s) {
        if (stop_ == Stop::None) stop_ = s;
        return false;
    }

    const UrlGetRequest& request_;
    const UrlProgress& progress_;
    foundation::UniqueFd file_;
    bool opened_ = false;
    bool check_ = false;
    bool bounded_ = false;
    uint64_t bound_ = 0;
    uint64_t total_ = 0;
    qzvmac_context mac_{};
    char* block_;
    CheckedFiles& checked_;
    size_t used_ = 0;
    Stop stop_ = Stop::None;
};

namespace {

// The words of a transfer stopped by its destination side.
void wordsForStop(Downloader::Transfer& t, UrlGetResult& r);
// Ends such a transfer: its words, its file removed; 1.
int stoppedBy(Downloader::Transfer& t, UrlGetResult& r);

// What one HTTP request saw: the status of the last header block, its "Location",
// and whether the body went to the destination.
struct Exchange {
    Downloader::Transfer* transfer = nullptr;
    const UrlProgress* progress = nullptr;
    CURL* curl = nullptr;
    std::chrono::steady_clock::time_point lastAsked = std::chrono::steady_clock::now();
    long status = 0;
    bool answered = false;  // a status line came
    bool headersDone = false;
    std::optional<std::string> location;

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* e = static_cast<Exchange*>(self);
        std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            e->answered = true;
            e->headersDone = false;
            e->location.reset();
        } else if (line == "\r\n" || line == "\n") {
            curl_easy_getinfo(e->curl, CURLINFO_RESPONSE_CODE, &e->status);
            // 1xx answers are followed by another header block.
            e->headersDone = e->status >= 200;
        } else if (size_t colon = line.find(':');
                   colon != std::string_view::npos &&
                   equalsIgnoringCase(line.substr(0, colon), "Location")) {
            e->location = trim(line.substr(colon + 1));
        }
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* e = static_cast<Exchange*>(self);
        size_t n = size * count;
        // Only the body of a success is the file; others are read and dropped.
        if (!e->headersDone || e->status >= 300) return n;
        return e->transfer->take(data, n) ? n : 0;
    }

    // While nothing arrives the callback is still asked once a second, so that a
    // stop gets through a stalled transfer before its time limit.
    static int onTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* e = static_cast<Exchange*>(self);
        auto now = std::chrono::steady_clock::now();
        if (!*e->progress || now - e->lastAsked < kAskEvery) return 0;
        e->lastAsked = now;
        if ((*e->progress)(0) == 0) return 0;
        e->transfer->setStop(Downloader::Transfer::Stop::Abort);
        return 1;
    }
};

}  // namespace

std::chrono::milliseconds DownloadLimits::transferBound(uint64_t bytes) const {
    uint64_t rate = std::max<uint64_t>(floorBytesPerSecond, 1);
    return transferBase +
           std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

namespace {

// A positive whole number of a setting file, at most `most`.
std::optional<uint64_t> positiveSetting(const std::string& text, uint64_t most) {
    uint64_t v = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc{} || end != text.data() + text.size() || v == 0 || v > most)
        return std::nullopt;
    return v;
}

void readTransferLimits(DownloadLimits& limits) {
    // A day: beyond that a bound holds nothing open that matters.
    constexpr uint64_t kMostBaseSeconds = 24 * 3600;
    bool missing = false;
    std::string path =
        foundation::paths::under(foundation::paths::Location::Config, kTransferLimitsFile);
    auto map = readSettingFile(
        path, {"transfer-base-seconds", "floor-bytes-per-second", "run-limit-seconds"}, missing);
    bool ok = map.has_value();
    // A key that is there must hold a usable number.
    auto take = [&](const char* key, uint64_t most) -> std::optional<uint64_t> {
        auto it = map ? map->find(key) : SettingMap::const_iterator{};
        if (!map || it == map->end()) return std::nullopt;
        auto v = positiveSetting(it->second, most);
        ok &= v.has_value();
        return v;
    };
    // A week: a run longer than that is no run any more.
    constexpr uint64_t kMostRunSeconds = 7 * 24 * 3600;
    auto base = take("transfer-base-seconds", kMostBaseSeconds);
    auto floor = take("floor-bytes-per-second", UINT32_MAX);
    auto run = take("run-limit-seconds", kMostRunSeconds);
    if (!ok) {
        asl_log_separate_lines(ZELMOR_LEVEL_ERR,
                               path + " is malformed; the transfer limits keep their default");
        return;
    }
    if (base) limits.transferBase = std::chrono::seconds(*base);
    if (floor) limits.floorBytesPerSecond = *floor;
    if (run) limits.runLimit = std::chrono::seconds(*run);
}

}  // namespace

std::chrono::seconds installedRunLimit() {
    DownloadLimits limits;
    readTransferLimits(limits);
    return limits.runLimit;
}

DownloadSettings DownloadSettings::installed() {
    DownloadSettings s;
    s.vendorHosts = splitList(kDefaultVendorUpdateHosts);
    s.version = productVersion();
    bool missing = false;
    std::string path =
        foundation::paths::under(foundation::paths::Location::Config, kDownloadSettingsFile);
    auto map = readSettingFile(path, {"vendor-update-hosts"}, missing);
    if (!map) {
        asl_log_separate_lines(
            ZELMOR_LEVEL_ERR, path + " is malformed; the vendor's update hosts keep their default");
    } else if (auto it = map->find("vendor-update-hosts"); it != map->end()) {
        s.vendorHosts = splitList(it->second);
    }
    readTransferLimits(s.limits);
    return s;
}

Downloader::Downloader(DownloadSettings settings) : settings_(std::move(settings)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Every try gets an easy handle of its own (see getHttp); what is worth
    // keeping between them is kept here: open connections (one serves every file
    // of an update), resolved names and TLS sessions. The downloader is used on
    // one thread only, so the share needs no lock callbacks.
    CURLSH* share = curl_share_init();
    if (share) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    share_ = share;
    block_ = std::make_unique<char[]>(kTransferBlock);
    checked_ = std::make_unique<CheckedFiles>();
    for (std::string& h : settings_.vendorHosts) h = lowercase(h);
}

Downloader::~Downloader() {
    // Closes the connections still kept; every easy handle is gone by now.
    curl_share_cleanup(shareHandle(share_));
}

std::string Downloader::userAgent(const std::string& user) const {
    std::string ua = "<UA a=\"Linux\"";
    if (!user.empty()) ua += " u=\"" + user + "\"";
    if (!settings_.version.empty()) ua += " v=\"" + settings_.version + "\"";
    return ua + " />";
}

bool Downloader::isVendorHost(const std::string& host) const {
    std::string h = lowercase(host);
    for (const std::string& suffix : settings_.vendorHosts) {
        if (h == suffix) return true;
        if (h.size() > suffix.size() &&
            h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            h[h.size() - suffix.size() - 1] == '.')
            return true;
    }
    return false;
}

int Downloader::get(const UrlGetRequest& request, const UrlProgress& progress,
                    UrlGetResult& result) {
    result = {};
    return request.http ? getHttp(request, progress, result) : copyLocal(request, progress, result);
}

namespace {

void wordsForStop(Downloader::Transfer& t, UrlGetResult& r) {
    using Stop = Downloader::Transfer::Stop;
    switch (t.stop()) {
        case Stop::Abort:
            r.abort = 1;
            break;
        case Stop::Write:
            r.copyError = kCopyWriteFailed;
            r.downloadError = kDownloadWriteFailed;
            break;
        case Stop::Mode:
            r.copyError = kCopySourceFailed;
            r.downloadError = kDownloadWriteFailed;
            break;
        case Stop::Mismatch:
            r.copyError = kCopyMismatch;
            r.downloadError = kDownloadMismatch;
            break;
        case Stop::None:
            break;
    }
}

int stoppedBy(Downloader::Transfer& t, UrlGetResult& r) {
    wordsForStop(t, r);
    t.close(true);
    return 1;
}

}  // namespace

int Downloader::getHttp(const UrlGetRequest& request, const UrlProgress& progress,
                        UrlGetResult& result) {
    auto failWith = [&](uint32_t word) {
        result.downloadError = word;
        return 1;
    };
    Url url;
    if (!url.set(request.source) || !url.webScheme() || url.host().empty() || url.hasUserInfo())
        return failWith(kDownloadInvalidURL);

    if (!share_) return failWith(kDownloadConnectFailed);
    const std::string ua = userAgent(request.user);

    Transfer transfer(request, progress, block_.get(), *checked_);
    const auto deadline = this->deadline(request, transfer.bounded() ? transfer.bound() : 0);
    // HTTP/1.0 closes after each answer unless asked otherwise: one connection then
    // serves every file of an update.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Connection: keep-alive"), curl_slist_free_all);
    int redirects = 0;
    for (bool first = true;; first = false) {
        const std::string target = url.text();
        const std::string origin = url.origin();
        // The proxy for this URL's scheme, from the dictionary.
        CurlProxyOptions proxy;
        if (request.proxy)
            proxy = curlProxyOptions(*request.proxy,
                                     lowercase(url.part(CURLUPART_SCHEME).value_or("")));
        const std::string proxyUser = proxy.hasUser ? proxy.user : "";
        const std::string proxyOrigin =
            proxy.proxy.empty() ? "" : proxy.proxy + ":" + std::to_string(proxy.port);
        int serverTries = 0;
        int proxyTries = 0;
        bool redirected = false;
        for (;;) {  // one turn per try of this request
            // Rounded up: the transfer may not end before its bound, only at it.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                transfer.close(true);
                return failWith(kDownloadTimedOut);
            }
            // A fresh easy handle for every try: a reused one carries state of its
            // last answer that curl_easy_reset does not clear (libcurl 7.88 kept a
            // pointer to a freed header, which a first header line opening with a
            // blank then read).
            std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
            CURL* curl = easy.get();
            if (!curl) {
                transfer.close(true);
                return failWith(kDownloadConnectFailed);
            }
            curl_easy_setopt(curl, CURLOPT_SHARE, shareHandle(share_));
            Exchange ex;
            ex.transfer = &transfer;
            ex.progress = &progress;
            ex.curl = curl;
            curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
            curl_easy_setopt(
                curl, CURLOPT_CONNECTTIMEOUT_MS,
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(settings_.limits.connect)
                        .count()));
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings_.limits.lowSpeedBytes);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(settings_.limits.lowSpeedTime.count()));
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Exchange::onTick);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            if (first) curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.c_str());
            // Empty: no proxy, not even the environment's.
            curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
            if (!proxy.proxy.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYPORT, proxy.port);
                curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            }
            // Credentials go only where they were asked for.
            bool serverCredentials = false;
            if (serverAuth_ && serverAuth_->origin != origin) serverAuth_.reset();
            if (serverAuth_ && !request.user.empty()) {
                curl_easy_setopt(curl, CURLOPT_HTTPAUTH, serverAuth_->methods);
                curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
                curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
                serverCredentials = true;
            }
            bool proxyCredentials = false;
            if (proxyAuth_ && proxyAuth_->origin != proxyOrigin) proxyAuth_.reset();
            if (proxyAuth_ && !proxyUser.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYAUTH, proxyAuth_->methods);
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
                proxyCredentials = true;
            }

            CURLcode rc = curl_easy_perform(curl);
            long connectCode = 0;
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            long status = ex.headersDone ? ex.status : (connectCode == 407 ? 407 : 0);

            if (transfer.stop() != Transfer::Stop::None) return stoppedBy(transfer, result);
            if (status == 0) {
                // A server that began an answer but gave no whole header block (cut
                // off, or too large for the parser) is at fault, not unreachable.
                bool badAnswer = rc == CURLE_OK || (ex.answered && rc != CURLE_OPERATION_TIMEDOUT);
                return failWith(badAnswer ? kDownloadServerError : firstReadWord(rc));
            }
            if (status < 300) {
                if (rc != CURLE_OK) {
                    transfer.close(true);
                    return failWith(transferReadWord(rc));
                }
                if (!transfer.finish()) return stoppedBy(transfer, result);
                transfer.rememberChecked();
                transfer.close(false);
                return 0;
            }
            auto retry = [&](int& tries, std::optional<Auth>& auth, unsigned long methods,
                             const std::string& authOrigin, bool applied) {
                if (tries > kMaxAuthTries - 1 || methods == 0) return false;
                ++tries;
                // A fresh challenge after credentials were sent: they were refused
                // as they stood, so the next try starts from this challenge.
                if (!auth || applied) auth = Auth{authOrigin, methods};
                return true;
            };
            if (status == 407) {
                long avail = 0;
                curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &avail);
                if (proxy.proxy.empty() || proxyUser.empty() ||
                    !retry(proxyTries, proxyAuth_, static_cast<unsigned long>(avail), proxyOrigin,
                           proxyCredentials))
                    return failWith(kDownloadProxyAuthFailed);
            } else if (status == 401) {
                long avail = 0;
                curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &avail);
                if (request.user.empty() ||
                    !retry(serverTries, serverAuth_, static_cast<unsigned long>(avail), origin,
                           serverCredentials))
                    return failWith(kDownloadAuthFailed);
            } else if (status == 404) {
                return failWith(isVendorHost(url.host()) ? kDownloadAuthFailed
                                                         : kDownloadInvalidURL);
            } else if (status >= 400) {
                return failWith(kDownloadServerError);
            } else {
                // A redirect: only to http or https, five at most.
                if (++redirects > kMaxRedirects || !ex.location || ex.location->empty() ||
                    !url.set(reescaped(*ex.location)) || !url.webScheme() || url.host().empty())
                    return failWith(kDownloadServerError);
                redirected = true;
            }
            // Before each retry and each redirect.
            if (progress && progress(0) != 0) {
                result.abort = 1;
                return 1;
            }
            if (redirected) break;  // the next request, to the new URL
        }
    }
}

std::chrono::steady_clock::time_point Downloader::deadline(const UrlGetRequest& request,
                                                           uint64_t boundBytes) const {
    if (request.timedBytes != 0 && (boundBytes == 0 || request.timedBytes < boundBytes))
        boundBytes = request.timedBytes;
    auto end = std::chrono::steady_clock::now() + settings_.limits.transferBound(boundBytes);
    return request.runEnds ? std::min(end, *request.runEnds) : end;
}

int Downloader::copyLocal(const UrlGetRequest& request, const UrlProgress& progress,
                          UrlGetResult& result) {
    if (request.remote) return copyFromShare(request, progress, result);
    // Never through a link (a share may hold one to a file only root may read), and
    // only a regular file: the copy lands in a folder everyone can read.
    foundation::UniqueFd source(
        ::open(request.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int openError = source ? 0 : errno;
    struct stat st {};
    bool usable = source && ::fstat(source.get(), &st) == 0;
    // A share another user mounted may refuse root (FUSE without allow_root): its
    // files are opened as their owner would open them, and then read as root.
    if (!source && (openError == EACCES || openError == EPERM)) {
        if (auto owner = mountOwner(request.source))
            source = openAsOwner(
                *owner, request.source, st,
                std::chrono::duration_cast<std::chrono::milliseconds>(settings_.limits.connect));
        usable = static_cast<bool>(source);
    }
    if (!usable || !S_ISREG(st.st_mode)) {
        result.copyError = kCopySourceFailed;
        return 1;
    }
    if ((request.checksum != 0 || request.size != 0) &&
        checked_->matches(st, request.checksum, request.size)) {
        if (progress && progress(0) != 0) {
            result.abort = 1;
            return 1;
        }
        if (linkChecked(source.get(), request.destination)) return 0;
    }
    Transfer transfer(request, progress, block_.get(), *checked_);
    auto stopped = [&] { return stoppedBy(transfer, result); };
    if (!transfer.open()) return stopped();

    // Unchecked copies move the bytes inside the kernel; checked ones must see them,
    // and read them straight into the block that is written.
    bool inKernel = !transfer.check() && !transfer.bounded();
    for (;;) {
        ssize_t n;
        if (inKernel) {
            if (progress && progress(0) != 0) {
                transfer.setStop(Transfer::Stop::Abort);
                return stopped();
            }
            n = ::copy_file_range(source.get(), nullptr, transfer.fd(), nullptr, kInKernelStep, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
            if (n > 0) {
                transfer.add(static_cast<uint64_t>(n));
                if (progress && progress(static_cast<uint32_t>(n)) != 0) {
                    transfer.setStop(Transfer::Stop::Abort);
                    return stopped();
                }
                continue;
            }
        } else {
            n = ::read(source.get(), transfer.space(), transfer.room());
            if (n > 0) {
                if (!transfer.took(static_cast<size_t>(n))) return stopped();
                continue;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.copyError = kCopyReadFailed;
            result.downloadError = kDownloadReadFailed;
            transfer.close(true);
            return 1;
        }
        break;
    }
    if (!transfer.finish()) return stopped();
    if (!request.remote) transfer.keepTimes(st);
    transfer.rememberChecked();
    transfer.close(false);
    return 0;
}

int Downloader::copyFromShare(const UrlGetRequest& request, const UrlProgress& progress,
                              UrlGetResult& result) {
    Transfer transfer(request, progress, block_.get(), *checked_);
    const auto until = deadline(request, transfer.bounded() ? transfer.bound() : 0);
    // Asked once a second while the share is silent, as an HTTP transfer is.
    const ShareRead::GoOn goOn = [&] { return !progress || progress(0) == 0; };
    auto waitFailed = [&](ShareRead::Wait w) {
        if (w == ShareRead::Wait::Aborted) {
            result.abort = 1;
        } else {
            result.copyError = kCopyReadFailed;
            result.downloadError =
                w == ShareRead::Wait::TimedOut ? kDownloadTimedOut : kDownloadReadFailed;
        }
        transfer.close(true);
        return 1;
    };
    auto sourceFailed = [&] {
        result.copyError = kCopySourceFailed;
        return 1;
    };
    // Opened as root; a share another user mounted may refuse root (FUSE without
    // allow_root): then as the mount's owner.
    auto reader = std::make_unique<ShareRead>();
    struct stat st {};
    int error = 0;
    if (!reader->start(request.source, std::nullopt)) return sourceFailed();
    ShareRead::Wait w = reader->opened(st, error, until, goOn);
    if (w == ShareRead::Wait::Failed && (error == EACCES || error == EPERM)) {
        auto owner = mountOwner(request.source);
        if (!owner) return sourceFailed();
        reader = std::make_unique<ShareRead>();
        if (!reader->start(request.source, owner)) return sourceFailed();
        w = reader->opened(st, error, until, goOn);
    }
    if (w == ShareRead::Wait::Failed) return sourceFailed();
    if (w != ShareRead::Wait::Ready) return waitFailed(w);
    if (!transfer.open()) return stoppedBy(transfer, result);
    for (;;) {
        size_t got = 0;
        w = reader->read(transfer.space(), transfer.room(), got, until, goOn);
        if (w != ShareRead::Wait::Ready) return waitFailed(w);
        if (got == 0) break;
        if (!transfer.took(got)) return stoppedBy(transfer, result);
    }
    if (!transfer.finish()) return stoppedBy(transfer, result);
    transfer.rememberChecked();
    transfer.close(false);
    return 0;
}

bool Downloader::linkChecked(int source, const std::string& destination) {
    // The opened file itself, not whatever its name leads to by now.
    const std::string self = "/proc/self/fd/" + std::to_string(source);
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return false;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    // The new link moved the file's change time; it is still the file that matched.
    struct stat st {};
    if (::fstat(source, &st) == 0) checked_->relink(st);
    return true;
}

Downloader& lk_url_downloader() {
    static Downloader downloader(DownloadSettings::installed());
    return downloader;
}

int lk_url_get(const UrlGetRequest& request, const UrlProgress& progress, UrlGetResult& result) {
    return lk_url_downloader().get(request, progress, result);
}

}  // namespace autoupdate
