/*
 * Turns typed settings calls into protocol messages for one settings service, and the replies back
 * into plain C++ values. A factory picks the service and the Form, the base constructor looks the
 * protocol up by name, and from then on a getter or setter hands its selector and arguments to the
 * inherited invoke(), which blocks the calling thread until the call is over. The protocol must be
 * registered before the first client is built, which the function-local statics here ensure. A
 * restart notice travels the other way, through serverDidStart() to the delegate.
 */
#include "services/ipc/KORGlobalSettingsClient.h"

#include "services/log/Logger.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using foundation::dobj::Protocol;
using foundation::dobj::Type;

// The selector strings and argument order in this table must match what the methods below pass to
// invoke(). A misspelt selector still compiles, but makes invoke() throw UnrecognizedSelector at
// run time. Both statics are built on the first call, so another file's static initialiser can
// call this too.
const Protocol& korGlobalSettingsProtocol() {
    // The last field is true on exactly the entries that return Type::Void; a new entry has to
    // make that choice as well.
    static const Protocol p(kKORGlobalSettingsProtocol,
                            {
                                {"registerDefaults:", {{Type::Dictionary, true}}, Type::Void, true},
                                {"restoreDefaultsForKeys:sender:",
                                 {{Type::Array, true}, {Type::String}},
                                 Type::Void,
                                 true},
                                {"dictionaryRepresentation", {}, Type::Dictionary, false},
                                {"versionDictionary", {}, Type::Dictionary, false},
                                {"warehouseTagString", {}, Type::String, false},
                                {"objectForKey:", {{Type::String, true}}, Type::Object, false},
                                {"stringForKey:", {{Type::String}}, Type::String, false},
                                {"arrayForKey:", {{Type::String}}, Type::Array, false},
                                {"dictionaryForKey:", {{Type::String}}, Type::Dictionary, false},
                                {"dataForKey:", {{Type::String}}, Type::Data, false},
                                {"integerForKey:", {{Type::String}}, Type::Integer, false},
                                {"floatForKey:", {{Type::String}}, Type::Float, false},
                                {"doubleForKey:", {{Type::String}}, Type::Double, false},
                                {"boolForKey:", {{Type::String}}, Type::Bool, false},
                                {"setObject:forKey:sender:",
                                 {{Type::Object, true}, {Type::String, true}, {Type::String}},
                                 Type::Void,
                                 true},
                                {"setInteger:forKey:sender:",
                                 {{Type::Integer}, {Type::String}, {Type::String}},
                                 Type::Void,
                                 true},
                                {"setFloat:forKey:sender:",
                                 {{Type::Float}, {Type::String}, {Type::String}},
                                 Type::Void,
                                 true},
                                {"setDouble:forKey:sender:",
                                 {{Type::Double}, {Type::String}, {Type::String}},
                                 Type::Void,
                                 true},
                                {"setBool:forKey:sender:",
                                 {{Type::Bool}, {Type::String}, {Type::String}},
                                 Type::Void,
                                 true},
                                {"removeObjectForKey:sender:",
                                 {{Type::String, true}, {Type::String}},
                                 Type::Void,
                                 true},
                            });
    // Built after p, so it is destroyed before p at exit and does not outlast the table it was
    // made from.
    static const Protocol::Registration registration(p);
    return p;
}

namespace {
// Known to the process by name as soon as this file is linked.
const Protocol& gRegistered = korGlobalSettingsProtocol();

// The protocol's name, once the protocol is known by it (clients may be made before
// this file's static initialisation has run).
const std::string& registeredProtocolName() {
    // The call does the registering as a side effect. Without it Protocol::named() in the base
    // constructor could come back empty and leave the client unset, with every selector
    // unrecognized.
    static const std::string name = korGlobalSettingsProtocol().name();
    return name;
}

// Takes the service name and start notification as a pair, because one cannot be worked out from
// the other: com.zelmor.DeviceControl goes with com.zelmor.DeviceControlPreferences.didStart. With
// a wrong pair the client would still connect but would miss the restart notice.
KORGlobalSettingsClient::Ptr withDelegate(const KORSettingsDomain& d,
                                          KORGlobalSettingsClientDelegate* delegate) {
    return std::make_unique<KORGlobalSettingsClient>(d.serviceName, d.startNotification, delegate);
}
}  // namespace

// The type of the fourth argument selects the base constructor. A Form, as here, leaves retrying
// off, so a failed call is tried once; a bool would select the retry constructor and raise the
// time-out for the whole process.
KORGlobalSettingsClient::KORGlobalSettingsClient(const std::string& serviceName,
                                                 const std::string& startUpNotificationName,
                                                 KORGlobalSettingsClientDelegate* delegate)
    : ZelmorDistantObject(serviceName, registeredProtocolName(), startUpNotificationName,
                          Form::Current),
      delegate_(delegate) {}

// With no notification name the base adds no start observer, so no notice from the bus reaches the
// delegate. A dead connection is still noticed and replaced on the next call.
KORGlobalSettingsClient::KORGlobalSettingsClient(const std::string& serviceName,
                                                 KORGlobalSettingsClientDelegate* delegate)
    : KORGlobalSettingsClient(serviceName, std::string(), delegate) {}

// delegate_ keeps its nullptr initialiser; setDelegate() can still supply one later.
KORGlobalSettingsClient::KORGlobalSettingsClient(const std::string& serviceName, Form form)
    : ZelmorDistantObject(serviceName, registeredProtocolName(), std::string(), form) {}

// The caller owns the client but keeps ownership of the delegate, which must outlive the client or
// be cleared with setDelegate(nullptr). The same holds for the three factories that follow.
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::updateSettingsClientWithDelegate(
    KORGlobalSettingsClientDelegate* delegate) {
    return withDelegate(kUpdateSettingsDomain, delegate);
}
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::commonSettingsClientWithDelegate(
    KORGlobalSettingsClientDelegate* delegate) {
    return withDelegate(kCommonSettingsDomain, delegate);
}
KORGlobalSettingsClient::Ptr
KORGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate(
    KORGlobalSettingsClientDelegate* delegate) {
    return withDelegate(kDeviceControlSettingsDomain, delegate);
}
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::appControlSettingsClientWithDelegate(
    KORGlobalSettingsClientDelegate* delegate) {
    return withDelegate(kAppControlSettingsDomain, delegate);
}

// The stem is the start of the replacement's name: "updateSettings" makes the notice recommend
// updateSettingsClientWithDelegate. It is plain text that the compiler does not check, so it has
// to follow any renaming of the factories.
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::deprecated(const char* method,
                                                                 const char* stem,
                                                                 const char* service, Form form) {
    if (form == Form::Current)
        zelmor_process_log(ZELMOR_LEVEL_NOTICE,
                           "%s is deprecated. Use "
                           "%sClientWithDelegate:(id<KORGlobalSettingsClientDelegate>)delegate "
                           "instead",
                           method, stem);
    return std::make_unique<KORGlobalSettingsClient>(service, form);
}

KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::createUpdateSettingsClient(Form form) {
    return deprecated("+[KORGlobalSettingsClient createUpdateSettingsClient]", "updateSettings",
                      kUpdateSettingsDomain.serviceName, form);
}
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::createCommonSettingsClient(Form form) {
    return deprecated("+[KORGlobalSettingsClient createCommonSettingsClient]", "commonSettings",
                      kCommonSettingsDomain.serviceName, form);
}
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::createDeviceControlSettingsClient(Form form) {
    return deprecated("+[KORGlobalSettingsClient createDeviceControlSettingsClient]",
                      "deviceControlSettings", kDeviceControlSettingsDomain.serviceName, form);
}
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::createAppControlSettingsClient(Form form) {
    return deprecated("+[KORGlobalSettingsClient createAppControlSettingsClient]",
                      "appControlSettings", kAppControlSettingsDomain.serviceName, form);
}
// Fixed to Form::Earlier, so its connections get the 10 s time-out even after a retrying object
// has raised the process-wide one.
KORGlobalSettingsClient::Ptr KORGlobalSettingsClient::createInstallConfigurationClient() {
    return std::make_unique<KORGlobalSettingsClient>(kInstallConfigurationServiceName,
                                                     Form::Earlier);
}

// The base runs first because it drops the old proxy. The delegate may then read settings from
// inside its callback, and that read connects to the new server instead of the one that has gone.
void KORGlobalSettingsClient::serverDidStart(const foundation::dobj::Notification& notification) {
    ZelmorDistantObject::serverDidStart(notification);
    if (delegate_) delegate_->globalSettingsServerDidRestart(*this);
}

// As with the other void methods, a failure shows up only in recentException(). The next invoke()
// clears it, so it has to be tested before another call is made on this client.
void KORGlobalSettingsClient::registerDefaults(const Dictionary& defaults) {
    invoke("registerDefaults:", {defaults});
}
void KORGlobalSettingsClient::restoreDefaultsForKeys(const Array& keys, const std::string& sender) {
    invoke("restoreDefaultsForKeys:sender:", {keys, sender});
}
// Takes no arguments, so invoke() falls back on its empty default Array.
Value KORGlobalSettingsClient::dictionaryRepresentation() {
    return invoke("dictionaryRepresentation");
}
Value KORGlobalSettingsClient::versionDictionary() {
    return invoke("versionDictionary");
}
Value KORGlobalSettingsClient::warehouseTagString() {
    return invoke("warehouseTagString");
}
// The Value is passed on as it came, so the caller can see nil directly; the numeric getters below
// replace a missing value by a default.
Value KORGlobalSettingsClient::objectForKey(const std::string& key) {
    return invoke("objectForKey:", {key});
}
Value KORGlobalSettingsClient::stringForKey(const std::string& key) {
    return invoke("stringForKey:", {key});
}
Value KORGlobalSettingsClient::arrayForKey(const std::string& key) {
    return invoke("arrayForKey:", {key});
}
Value KORGlobalSettingsClient::dictionaryForKey(const std::string& key) {
    return invoke("dictionaryForKey:", {key});
}
Value KORGlobalSettingsClient::dataForKey(const std::string& key) {
    return invoke("dataForKey:", {key});
}
// A stored 0 and a failed call give the same answer here, and integerOr(0) drops the difference;
// only recentException() still shows a failure.
int64_t KORGlobalSettingsClient::integerForKey(const std::string& key) {
    return invoke("integerForKey:", {key}).integerOr(0);
}
// The reply is read as a double and narrowed, the reverse of the widening in setFloat().
float KORGlobalSettingsClient::floatForKey(const std::string& key) {
    return static_cast<float>(invoke("floatForKey:", {key}).realOr(0.0));
}
double KORGlobalSettingsClient::doubleForKey(const std::string& key) {
    return invoke("doubleForKey:", {key}).realOr(0.0);
}
bool KORGlobalSettingsClient::boolForKey(const std::string& key) {
    return invoke("boolForKey:", {key}).boolOr(false);
}
// The arguments follow the parts of the selector: object, key, sender. The typed setters below
// keep this order with their value in first place.
void KORGlobalSettingsClient::setObject(const Value& object, const std::string& key,
                                        const std::string& sender) {
    invoke("setObject:forKey:sender:", {object, key, sender});
}
void KORGlobalSettingsClient::setInteger(int64_t value, const std::string& key,
                                         const std::string& sender) {
    invoke("setInteger:forKey:sender:", {value, key, sender});
}
// Widening a float to double is exact: 0.1f becomes about 0.10000000149, and narrowing that gives
// 0.1f again, so the conversion itself loses nothing.
void KORGlobalSettingsClient::setFloat(float value, const std::string& key,
                                       const std::string& sender) {
    invoke("setFloat:forKey:sender:", {static_cast<double>(value), key, sender});
}
void KORGlobalSettingsClient::setDouble(double value, const std::string& key,
                                        const std::string& sender) {
    invoke("setDouble:forKey:sender:", {value, key, sender});
}
// The value goes in as a bool to agree with the Type::Bool entry in the table; an int here would
// no longer match the declared type.
void KORGlobalSettingsClient::setBool(bool value, const std::string& key,
                                      const std::string& sender) {
    invoke("setBool:forKey:sender:", {value, key, sender});
}
// Has no value argument, so key comes first and sender second, unlike in the setters.
void KORGlobalSettingsClient::removeObjectForKey(const std::string& key,
                                                 const std::string& sender) {
    invoke("removeObjectForKey:sender:", {key, sender});
}
