// The client of one settings-server domain: a ZelmorDistantObject bound to
// KORGlobalSettingsProtocol, whose delegate is told when the server restarts.
//
// Reads answer nil, 0, 0.0 or false when the call fails or no server is there;
// callers that must tell those apart test recentException().
// Form::Earlier is the auto-update daemon's form: no delegate, no start
// notification, deprecated-style factories that log nothing, plus
// createInstallConfigurationClient.
#pragma once

#include <memory>

#include "services/ipc/ZelmorDistantObject.h"

inline constexpr const char* kKORGlobalSettingsProtocol = "KORGlobalSettingsProtocol";
inline constexpr const char* kKORGlobalSettingsDidChangeNotification =
    "KORGlobalSettingsDidChangeNotification";
inline constexpr const char* kKORGlobalSettingsKeyModified = "KORGlobalSettingsKeyModified";

// The protocol's table; the settings server serves the same.
const foundation::dobj::Protocol& korGlobalSettingsProtocol();

struct KORSettingsDomain {
    const char* serviceName;
    const char* startNotification;
};
inline constexpr KORSettingsDomain kUpdateSettingsDomain{"com.zelmor.UpdatePreferences",
                                                         "com.zelmor.UpdatePreferences.didStart"};
inline constexpr KORSettingsDomain kCommonSettingsDomain{"com.zelmor.CommonPreferences",
                                                         "com.zelmor.CommonPreferences.didStart"};
inline constexpr KORSettingsDomain kDeviceControlSettingsDomain{
    "com.zelmor.DeviceControl", "com.zelmor.DeviceControlPreferences.didStart"};
inline constexpr KORSettingsDomain kAppControlSettingsDomain{"com.zelmor.AppControl",
                                                             "com.zelmor.AppPreferences.didStart"};
inline constexpr const char* kInstallConfigurationServiceName = "com.zelmor.installConfiguration";

class KORGlobalSettingsClient;

class KORGlobalSettingsClientDelegate {
  public:
    virtual ~KORGlobalSettingsClientDelegate() = default;
    // Optional: the default does nothing, as for a delegate that lacks the message.
    virtual void globalSettingsServerDidRestart(KORGlobalSettingsClient& client) { (void)client; }
};

class KORGlobalSettingsClient : public ZelmorDistantObject {
  public:
    using Ptr = std::unique_ptr<KORGlobalSettingsClient>;

    static Ptr updateSettingsClientWithDelegate(KORGlobalSettingsClientDelegate* delegate);
    static Ptr commonSettingsClientWithDelegate(KORGlobalSettingsClientDelegate* delegate);
    static Ptr deviceControlSettingsClientWithDelegateWithDelegate(
        KORGlobalSettingsClientDelegate* delegate);
    static Ptr appControlSettingsClientWithDelegate(KORGlobalSettingsClientDelegate* delegate);

    // Deprecated: no start notification, no delegate; the current form logs so.
    static Ptr createUpdateSettingsClient(Form form = Form::Current);
    static Ptr createCommonSettingsClient(Form form = Form::Current);
    static Ptr createDeviceControlSettingsClient(Form form = Form::Current);
    static Ptr createAppControlSettingsClient(Form form = Form::Current);
    // Earlier form only.
    static Ptr createInstallConfigurationClient();

    KORGlobalSettingsClient(const std::string& serviceName,
                            const std::string& startUpNotificationName,
                            KORGlobalSettingsClientDelegate* delegate);
    KORGlobalSettingsClient(const std::string& serviceName,
                            KORGlobalSettingsClientDelegate* delegate);
    explicit KORGlobalSettingsClient(const std::string& serviceName, Form form = Form::Current);

    void serverDidStart(const foundation::dobj::Notification& notification) override;
    KORGlobalSettingsClientDelegate* delegate() const { return delegate_; }
    void setDelegate(KORGlobalSettingsClientDelegate* d) { delegate_ = d; }

    // KORGlobalSettingsProtocol.
    void registerDefaults(const foundation::Dictionary& defaults);
    void restoreDefaultsForKeys(const foundation::Array& keys, const std::string& sender);
    foundation::Value dictionaryRepresentation();
    foundation::Value versionDictionary();
    foundation::Value warehouseTagString();
    foundation::Value objectForKey(const std::string& key);
    foundation::Value stringForKey(const std::string& key);
    foundation::Value arrayForKey(const std::string& key);
    foundation::Value dictionaryForKey(const std::string& key);
    foundation::Value dataForKey(const std::string& key);
    int64_t integerForKey(const std::string& key);
    float floatForKey(const std::string& key);
    double doubleForKey(const std::string& key);
    bool boolForKey(const std::string& key);
    void setObject(const foundation::Value& object, const std::string& key,
                   const std::string& sender);
    void setInteger(int64_t value, const std::string& key, const std::string& sender);
    void setFloat(float value, const std::string& key, const std::string& sender);
    void setDouble(double value, const std::string& key, const std::string& sender);
    void setBool(bool value, const std::string& key, const std::string& sender);
    void removeObjectForKey(const std::string& key, const std::string& sender);

  private:
    static Ptr deprecated(const char* method, const char* stem, const char* service, Form form);

    KORGlobalSettingsClientDelegate* delegate_ = nullptr;  // not owned
};
