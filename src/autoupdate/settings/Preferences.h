// The update daemon's preferences: where updates come from, how often, and how to
// log. They are read from two property-list files (the shipped one, then the
// machine's, whose keys win), each used only when it is a regular file owned by
// root; a file in their place that is not is deleted. User names and passwords
// come from the settings server in encoded form (Credentials.h).
//
// The record is a plain value: a snapshot for a job is a copy. The module keeps the
// current record for the main thread (lk_prefs_*); the worker only ever sees its
// snapshot, so a reload never changes a running job.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "foundation/core/Value.h"

namespace autoupdate {

enum class ServerType : uint32_t { Vendor = 0, Http = 1, FileShare = 2 };
enum class ProxyType : uint32_t { System = 0, Manual = 1, None = 2 };

inline constexpr uint32_t kDefaultProxyPort = 8080;
inline constexpr double kDefaultUpdateInterval = 60;  // minutes
// Below this the vendor's service is asked no more often than once an hour.
inline constexpr int32_t kVendorMinimumInterval = 60;

struct ProxySettings {
    ProxyType type = ProxyType::System;
    std::string host;  // manual only
    std::string userName;
    std::string password;
    uint32_t port = 0;
};

struct ServerSettings {
    ServerType type = ServerType::Vendor;
    std::string url;  // HTTP and file share only
    std::string userName;
    std::string password;
    ProxySettings proxy;
};

struct UpdatePreferences {
    std::string logFileName = "Zelmor AutoUpdate Log.txt";
    std::string logFolder;  // the Log location unless set
    bool logIntoFile = true;
    bool logIntoSyslog = false;
    double updateInterval = kDefaultUpdateInterval;  // minutes, 0 = never scheduled
    bool updateOnConnection = false;
    bool secondaryEnabled = false;
    ServerSettings primary;
    ServerSettings secondary;
    bool active = false;  // at least one server is usable

    // Every field at its default.
    static UpdatePreferences defaults();
};

// Where the encoded credentials come from.
class CredentialSource {
  public:
    virtual ~CredentialSource() = default;
    // The encoded values of those `keys` the source holds; keys it lacks, or all of
    // them when it cannot be reached, are absent.
    virtual std::map<std::string, std::string> fetch(std::initializer_list<const char*> keys) = 0;
};

// The settings server's update domain, through the earlier-form client: its root
// proxy is tried `attempts` times, `delay` seconds apart, per fetch.
class SettingsServerCredentials : public CredentialSource {
  public:
    static constexpr int kAttempts = 10;
    static constexpr double kDelay = 1.0;
    explicit SettingsServerCredentials(int attempts = kAttempts, double delay = kDelay)
        : attempts_(attempts), delay_(delay) {}
    std::map<std::string, std::string> fetch(std::initializer_list<const char*> keys) override;

  private:
    int attempts_;
    double delay_;
};

struct PreferenceFiles {
    std::string first;   // shipped with the product
    std::string second;  // the machine's; its keys win
    static PreferenceFiles installed();
};

// Reads the preferences afresh: defaults, both files, the credentials.
UpdatePreferences readUpdatePreferences(const PreferenceFiles& files, CredentialSource& source);

// The share URL of a file-share server and the user name to log in with: a UNC
// name (\\server\share) becomes smb://server/share, and a user name DOMAIN\name
// moves its domain into the URL (smb://DOMAIN;server/share, user name). Other texts
// are kept as given. Percent escapes are not added here.
struct ShareAddress {
    std::string url;
    std::string userName;
};
ShareAddress fileServerAddress(const std::string& address, const std::string& userName);

// `text` with every byte that may not stand in a URL percent-escaped (UTF-8);
// reserved characters and existing escapes are kept. nullopt when what results is
// no URL (empty, or a '%' not followed by two hex digits).
std::optional<std::string> urlWithPercentEscapes(const std::string& text);

// The host of a proxy setting: the host name when `text` is a URL with one, else
// the whole text.
std::string proxyHost(const std::string& text);

// The module's record, for the main thread.
void lk_prefs_init();
void lk_prefs_default();
int lk_prefs_update();
const UpdatePreferences& lk_prefs_get();
bool lk_prefs_active();
void lk_prefs_destroy();
// A snapshot of the current record, for a job.
UpdatePreferences AutoUpdateCopyPreferences();
// Replaces where lk_prefs_update reads from (tests); nullptr for the installed ones.
void lk_prefs_set_sources(const PreferenceFiles* files, CredentialSource* source);

}  // namespace autoupdate
