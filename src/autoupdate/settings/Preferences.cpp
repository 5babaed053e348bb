/*
 * Merges two property lists into one dictionary, builds a preferences record from it and keeps the
 * current record in a module variable. The lists hold types, URLs and switches; user names and
 * passwords are fetched by key from a CredentialSource and decoded here. readUpdatePreferences
 * checks ownership before parsing, and reads the servers before the interval, whose lower limit
 * depends on their types. The module record and its source pointers have no lock, so they belong
 * to one thread. Sources set with lk_prefs_set_sources count from the next lk_prefs_update.
 */
#include "autoupdate/settings/Preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "autoupdate/base/SystemLog.h"
#include "autoupdate/settings/Credentials.h"
#include "foundation/core/HexDigit.h"
#include "foundation/core/Paths.h"
#include "foundation/resources/PropertyList.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "services/log/Logger.h"

namespace autoupdate {

using foundation::Dictionary;
using foundation::Value;

namespace {

// The keys of one server slot.
struct SlotKeys {
    const char* type;
    const char* url;
    const char* proxy;
    const char* proxyUrl;
    const char* proxyPort;
    // This and the three names below are looked up in the credential source, not in the property
    // lists.
    const char* userName;
    const char* password;
    const char* proxyUserName;
    const char* proxyPassword;
};
// Indexed by the `which` argument of the readers: 0 is the primary server, 1 the secondary.
constexpr SlotKeys kSlotKeys[2] = {
    {"PrimaryServerType", "PrimaryServerURL", "PrimaryServerProxy", "PrimaryServerProxyURL",
     "PrimaryServerProxyPort", "PrimaryServerUserName", "PrimaryServerPassword",
     "PrimaryServerProxyUserName", "PrimaryServerProxyPassword"},
    {"SecondaryServerType", "SecondaryServerURL", "SecondaryServerProxy", "SecondaryServerProxyURL",
     "SecondaryServerProxyPort", "SecondaryServerUserName", "SecondaryServerPassword",
     "SecondaryServerProxyUserName", "SecondaryServerProxyPassword"},
};

const Value* member(const Dictionary& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::optional<int64_t> numberValue(const Dictionary& dict, const char* key) {
    const Value* v = member(dict, key);
    // A number stored as a string is not converted; it counts as absent, like a missing key.
    if (!v || !v->isNumber()) return std::nullopt;
    return v->integerOr(0);
}

std::optional<std::string> DUXCFDictionaryGetStringValue(const Dictionary& dict, const char* key) {
    const Value* v = member(dict, key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

void readBool(const Dictionary& dict, const char* key, bool& out) {
    const Value* v = member(dict, key);
    // A missing key or a value of another type leaves out as it was, which is how the defaults
    // survive.
    if (v && v->isBool()) out = v->asBool();
}

std::optional<std::string> decoded(const std::map<std::string, std::string>& found,
                                   const char* key) {
    auto it = found.find(key);
    // nullopt means only that the source lacks the key. A value that is there but does not decode
    // comes back as an empty text.
    if (it == found.end()) return std::nullopt;
    return CreateDecryptedString(it->second);
}

// Fills one slot and returns whether the server is usable. A missing type reads as 0, which is
// Vendor. The old texts are cleared once the type is accepted, so a refusal further down leaves no
// earlier URL or credentials behind.
bool lk_prefs_read_server(const Dictionary& dict, int which, ServerSettings& slot,
                          CredentialSource& source) {
    const SlotKeys& k = kSlotKeys[which];
    // A negative number reads as a large unsigned type, which no server has.
    auto type = static_cast<uint32_t>(numberValue(dict, k.type).value_or(0));
    if (type > static_cast<uint32_t>(ServerType::FileShare)) return false;
    slot.url.clear();
    slot.userName.clear();
    slot.password.clear();

    auto urlString = DUXCFDictionaryGetStringValue(dict, k.url);
    // Both keys go into one fetch, because a fetch from the settings server makes its own client
    // and may wait through a whole round of retries.
    auto found = source.fetch({k.userName, k.password});
    auto user = decoded(found, k.userName), password = decoded(found, k.password);

    switch (static_cast<ServerType>(type)) {
        case ServerType::FileShare: {
            if (!urlString) return false;
            // The address is rewritten before it is escaped: a backslash still present at that
            // point would become "%5C" instead of a path separator. The user name comes back
            // without its domain, which is now in the URL.
            ShareAddress share = fileServerAddress(*urlString, user.value_or(""));
            auto url = urlWithPercentEscapes(share.url);
            if (!url) return false;
            slot.type = ServerType::FileShare;
            slot.url = *url;
            slot.userName = share.userName;
            slot.password = password.value_or("");
            return true;
        }
        case ServerType::Http: {
            if (!urlString) return false;
            auto url = urlWithPercentEscapes(*urlString);
            if (!url) return false;
            slot.type = ServerType::Http;
            slot.url = *url;
            slot.userName = user.value_or("");
            slot.password = password.value_or("");
            return true;
        }
        case ServerType::Vendor:
            // A vendor slot takes no URL but needs both credentials, and neither may be empty. A
            // failed decode gives an empty text and so also makes the slot unusable.
            if (!user || !password) return false;
            slot.type = ServerType::Vendor;
            if (!user->empty() && !password->empty()) {
                slot.userName = *user;
                slot.password = *password;
                return true;
            }
            return false;
    }
    return false;
}

void lk_prefs_read_proxy(const Dictionary& dict, int which, ProxySettings& proxy,
                         CredentialSource& source) {
    const SlotKeys& k = kSlotKeys[which];
    auto value = numberValue(dict, k.proxy);
    // Without a number the proxy stays as the caller passed it. With one it is reset first, so an
    // unknown number ends as the System default.
    if (!value) return;
    proxy = ProxySettings{};
    // The range is checked on the 64-bit value, before the cast, so a large number cannot wrap
    // round to a valid type.
    if (*value < 0 || *value > static_cast<int64_t>(ProxyType::None)) return;
    auto type = static_cast<ProxyType>(*value);
    // System and None use no further fields, so this returns before any credentials are fetched.
    if (type != ProxyType::Manual) {
        proxy.type = type;
        return;
    }
    auto proxyUrl = DUXCFDictionaryGetStringValue(dict, k.proxyUrl);
    auto port = numberValue(dict, k.proxyPort);
    auto found = source.fetch({k.proxyUserName, k.proxyPassword});
    // A manual proxy without a URL falls back to System, because the type is set to Manual only at
    // the very end.
    if (!proxyUrl) return;
    proxy.host = proxyHost(*proxyUrl);
    proxy.userName = decoded(found, k.proxyUserName).value_or("");
    proxy.password = decoded(found, k.proxyPassword).value_or("");
    // A missing, zero, negative or too large port gives 8080.
    proxy.port =
        port && *port > 0 && *port <= UINT32_MAX ? static_cast<uint32_t>(*port) : kDefaultProxyPort;
    proxy.type = ProxyType::Manual;
}

// A file in a preference file's place that root does not own is not trusted: it
// is deleted, so that it cannot be mistaken for settings later either.
void removeUntrusted(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is judged as a link and not by its
    // target; it is no regular file and is removed. The log line is written only when unlink
    // succeeded.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_uid == 0) return;
    if (::unlink(path.c_str()) == 0)
        logClassic(ZELMOR_LEVEL_ERR,
                   "Deleted preferences file \"" + path + "\" because it was not owned by root.");
}

std::optional<Value> parseFile(const std::string& path) {
    struct stat st {};
    // Checks the file type only. The owner is checked by removeUntrusted, which therefore has to
    // run first.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto parsed = foundation::readPropertyListFile(path);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

}  // namespace

UpdatePreferences UpdatePreferences::defaults() {
    UpdatePreferences p;
    p.logFolder = foundation::paths::get(foundation::paths::Location::Log);
    return p;
}

std::map<std::string, std::string> SettingsServerCredentials::fetch(
    std::initializer_list<const char*> keys) {
    std::map<std::string, std::string> out;
    auto client =
        KORGlobalSettingsClient::createUpdateSettingsClient(ZelmorDistantObject::Form::Earlier);
    if (!client) return out;
    bool reached = false;
    // An exception counts as a failed attempt. The wait comes only between attempts, so the
    // default of 10 attempts blocks the caller for about 9 seconds of waiting when the server
    // stays away.
    for (int attempt = 0; attempt < attempts_ && !reached; ++attempt) {
        try {
            reached = client->rootProxy() != nullptr;
        } catch (const std::exception&) {
            reached = false;
        }
        if (!reached && attempt + 1 < attempts_)
            std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
    }
    if (!reached) return out;
    for (const char* key : keys) {
        Value v = client->stringForKey(key);
        // A value that is not a string is left out, so callers see it as a missing key.
        if (v.isString()) out[key] = v.asString();
    }
    return out;
}

PreferenceFiles PreferenceFiles::installed() {
    using foundation::paths::Location;
    return {foundation::paths::get(Location::UpdateVendorPrefs),
            foundation::paths::get(Location::UpdateLocalPrefs)};
}

UpdatePreferences readUpdatePreferences(const PreferenceFiles& files, CredentialSource& source) {
    UpdatePreferences p = UpdatePreferences::defaults();
    removeUntrusted(files.first);
    removeUntrusted(files.second);

    std::optional<Value> merged = parseFile(files.first);
    // A first file that parses to something other than a dictionary ends the read with the
    // defaults, and the second file is not looked at. A first file that is absent or does not
    // parse lets the second stand alone.
    if (merged && !merged->isDictionary()) return p;
    if (auto second = parseFile(files.second)) {
        // The merge works on top-level keys: a value from the second file replaces the first one's
        // whole value, nested content included. A second file that is no dictionary is ignored
        // here, or caught below when it stands alone.
        if (!merged)
            merged = std::move(second);
        else if (second->isDictionary())
            for (auto& [key, value] : second->asDictionary()) merged->asDictionary()[key] = value;
    }
    if (!merged || !merged->isDictionary()) return p;
    // dict refers into merged, which must stay unchanged until the record is complete.
    const Dictionary& dict = merged->asDictionary();

    p.active = lk_prefs_read_server(dict, 0, p.primary, source);
    readBool(dict, "UpdateOnConnection", p.updateOnConnection);
    readBool(dict, "UpdateLogIntoFile", p.logIntoFile);
    readBool(dict, "UpdateLogIntoSyslog", p.logIntoSyslog);
    if (auto folder = DUXCFDictionaryGetStringValue(dict, "UpdateLogFileLocation");
        folder && !folder->empty())
        p.logFolder = *folder;
    if (auto name = DUXCFDictionaryGetStringValue(dict, "UpdateLogFileName");
        name && !name->empty())
        p.logFileName = *name;
    lk_prefs_read_proxy(dict, 0, p.primary.proxy, source);
    readBool(dict, "SecondaryServer", p.secondaryEnabled);
    // The secondary server's keys and credentials are read only when it is enabled, which spares a
    // fetch. The |= leaves active true when either server is usable.
    if (p.secondaryEnabled) {
        p.active |= lk_prefs_read_server(dict, 1, p.secondary, source);
        lk_prefs_read_proxy(dict, 1, p.secondary.proxy, source);
    }
    if (auto interval = numberValue(dict, "UpdateInterval")) {
        auto minutes = static_cast<int32_t>(*interval);
        // Goes by the slot's type, not by whether it is usable. A slot that was refused keeps its
        // default type, Vendor, so the limit applies to it too.
        bool vendor = p.primary.type == ServerType::Vendor ||
                      (p.secondaryEnabled && p.secondary.type == ServerType::Vendor);
        // With a vendor server 15 becomes 60; without one it stays 15. 0 is kept and means never
        // scheduled, and a negative value leaves the default.
        if (minutes > 0 && minutes < kVendorMinimumInterval && vendor)
            p.updateInterval = kVendorMinimumInterval;
        else if (minutes >= 0)
            p.updateInterval = minutes;
    }
    return p;
}

ShareAddress fileServerAddress(const std::string& address, const std::string& userName) {
    // Only a text that starts with two backslashes is rewritten. For other texts the user name
    // keeps its domain as well.
    if (address.rfind("\\\\", 0) != 0) return {address, userName};
    ShareAddress out{address, userName};
    for (char& c : out.url)
        if (c == '\\') c = '/';
    size_t p = userName.find('\\');
    // A name that starts with the backslash has an empty domain and is kept whole.
    if (p != std::string::npos && p > 0) {
        // substr(2) drops the leading slashes so that the domain can go between them and the
        // server: "//srv/up" with "CORP\ann" becomes "//CORP;srv/up", and the user name becomes
        // "ann".
        out.url = "//" + userName.substr(0, p) + ";" + out.url.substr(2);
        out.userName = userName.substr(p + 1);
    }
    out.url = "smb:" + out.url;
    return out;
}

std::optional<std::string> urlWithPercentEscapes(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKept = "-._~:/?#[]@!$&'()*+,;=%";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The unsigned value is needed twice: isalnum is undefined for negative arguments other
        // than EOF, and the shift below must give an index from 0 to 15.
        auto c = static_cast<unsigned char>(text[i]);
        // Two digits must follow, so "%4" at the end is refused, while "%41" passes and is copied
        // unchanged because '%' is among the kept characters.
        if (c == '%' && (i + 2 >= text.size() || foundation::hexDigitValue(text[i + 1]) < 0 ||
                         foundation::hexDigitValue(text[i + 2]) < 0))
            return std::nullopt;
        if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // The high half of the byte comes first: a space, 0x20, becomes "%20".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string proxyHost(const std::string& text) {
    size_t scheme = text.find("://");
    // Without a scheme the text is returned as it is, a port included.
    if (scheme == std::string::npos) return text;
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?#", start);
    std::string authority = text.substr(start, end == std::string::npos ? end : end - start);
    // The last '@' ends the user part, so an '@' inside a password does not cut the host:
    // "a@b@box:3128" gives "box" once the port is removed below.
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    // A bracketed IPv6 host contains colons itself, so it is taken from between the brackets
    // instead of up to the first ':'. Without a closing bracket the host stays empty and the whole
    // text is returned.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close != std::string::npos) host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host.empty() ? text : host;
}

namespace {
UpdatePreferences g_prefs = UpdatePreferences::defaults();
// Both pointers are borrowed: what they point to must live until they are replaced or no further
// update runs.
const PreferenceFiles* g_files = nullptr;
CredentialSource* g_source = nullptr;
}  // namespace

void lk_prefs_set_sources(const PreferenceFiles* files, CredentialSource* source) {
    g_files = files;
    g_source = source;
}

void lk_prefs_default() {
    g_prefs = UpdatePreferences::defaults();
}

int lk_prefs_update() {
    // The record holds the defaults while the read runs, which can take seconds when the server
    // does not answer.
    lk_prefs_default();
    SettingsServerCredentials server;
    PreferenceFiles installed = PreferenceFiles::installed();
    g_prefs = readUpdatePreferences(g_files ? *g_files : installed, g_source ? *g_source : server);
    // The result is 0 even when no file could be read; lk_prefs_active tells whether a server is
    // usable.
    return 0;
}

void lk_prefs_init() {
    lk_prefs_default();
    lk_prefs_update();
}

const UpdatePreferences& lk_prefs_get() {
    // This refers to the live record, which the next update or reset changes under the caller.
    return g_prefs;
}

bool lk_prefs_active() {
    return g_prefs.active;
}

void lk_prefs_destroy() {
    // Replaces the record and the credentials in it; the sources set by lk_prefs_set_sources stay
    // in place.
    lk_prefs_default();
}

UpdatePreferences AutoUpdateCopyPreferences() {
    return g_prefs;
}

}  // namespace autoupdate
