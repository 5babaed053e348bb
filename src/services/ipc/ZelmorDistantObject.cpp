#include "services/ipc/ZelmorDistantObject.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/loop/RunLoop.h"
#include "services/ipc/BootTokens.h"
#include "services/log/Logger.h"

using foundation::Array;
using foundation::Value;
using namespace foundation::dobj;

namespace {
constexpr double kDefaultTimeout = 10.0;
constexpr double kRetryTimeout = 60.0;
std::atomic<double> gTimeoutInterval{kDefaultTimeout};

constexpr const char* kLogIdentity = "Zelmor Distant Object";
constexpr const char* kLogFacility = "com.zelmor.macbastion.libZelmorDistantObject";

// The retry constructor raises the time-out before the designated one runs.
const std::string& raisingTimeout(const std::string& name) {
    gTimeoutInterval = kRetryTimeout;
    return name;
}
}  // namespace

double ZelmorDistantObject::timeoutInterval() {
    return gTimeoutInterval.load();
}

ZelmorDistantObject::ZelmorDistantObject() = default;

ZelmorDistantObject::ZelmorDistantObject(const std::string& name, const std::string& protocolName,
                                         const std::string& startUpNotificationName,
                                         bool retryAfterException)
    : ZelmorDistantObject(raisingTimeout(name), protocolName, startUpNotificationName,
                          Form::Current) {
    retryAfterException_ = retryAfterException;
}

ZelmorDistantObject::ZelmorDistantObject(const std::string& name, const std::string& protocolName,
                                         const std::string& startUpNotificationName, Form form)
    : form_(form) {
    protocol_ = Protocol::named(protocolName);
    if (name.empty() || !protocol_) {
        protocol_ = nullptr;
        return;  // unset: no logger, no observers
    }
    set_ = true;
    if (form_ == Form::Current) {
        zelmorlogger_open(kLogIdentity, kLogFacility);
        loggerOpened_ = true;
    }
    remoteServerName_ = name;
    remoteProtocolString_ = protocolName;
    serverDidStartNotificationName_ = startUpNotificationName;
    persistConnection_ = true;
    if (!startUpNotificationName.empty()) {
        try {
            startObserver_ = NotificationCenter::current().addObserver(
                startUpNotificationName, [this](const Notification& n) {
                    // Anybody may post on the bus; only the service's owner restarts it.
                    if (NotificationCenter::current().isFromOwnerOf(n, remoteServerName_))
                        serverDidStart(n);
                });
        } catch (const Exception& e) {
            // Without the bus there is no server to restart either; calls will say so.
            zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "cannot observe %s: %s",
                       startUpNotificationName.c_str(), e.what());
        }
    }
    deathObservation_ =
        Connection::addDeathObserver([this](Connection* c) { connectionDidDieNotification(c); });
}

ZelmorDistantObject::~ZelmorDistantObject() {
    startObserver_ = {};
    deathObservation_ = {};
    rootProxy_ = nullptr;
    connection_.reset();
    recentException_.reset();
    if (loggerOpened_) zelmorlogger_close();
}

Connection* ZelmorDistantObject::rootProxy() {
    if (rootProxy_) return rootProxy_;
    if (connection_) {
        connection_->invalidate();
        connection_.reset();
    }
    double timeout = form_ == Form::Earlier ? kDefaultTimeout : gTimeoutInterval.load();
    connection_ = Connection::connect(foundation::RunLoop::current(), remoteServerName_,
                                      {timeout, timeout}, this);
    rootProxy_ = connection_.get();
    return rootProxy_;
}

void ZelmorDistantObject::dropProxyAndConnection() {
    rootProxy_ = nullptr;
    connection_.reset();
}

void ZelmorDistantObject::serverDidStart(const Notification&) {
    if (form_ == Form::Earlier)
        rootProxy_ = nullptr;  // the connection stays until the next rootProxy replaces it
    else
        dropProxyAndConnection();
}

void ZelmorDistantObject::connectionDidDieNotification(Connection* connection) {
    if (!connection || connection != connection_.get()) return;
    if (form_ == Form::Earlier)
        rootProxy_ = nullptr;
    else
        dropProxyAndConnection();
}

bool ZelmorDistantObject::respondsToSelector(std::string_view selector) const {
    return methodSignatureForSelector(selector) != nullptr;
}

const Selector* ZelmorDistantObject::methodSignatureForSelector(std::string_view selector) const {
    return protocol_ ? protocol_->find(selector) : nullptr;
}

Value ZelmorDistantObject::invoke(std::string_view selector, const Array& arguments) {
    recentException_.reset();
    const Selector* sel = methodSignatureForSelector(selector);
    if (!sel) throw UnrecognizedSelector(std::string(selector));

    const bool retrying = form_ == Form::Current && retryAfterException_;
    Value result;
    for (int attempt = 1;; ++attempt) {
        try {
            Connection* proxy = rootProxy();
            // No one serves the name: the message goes to nobody and answers nil.
            if (proxy) result = proxy->call(*protocol_, *sel, arguments);
            break;
        } catch (const Exception& e) {
            result = Value();
            if (form_ == Form::Earlier) {
                zelmor_process_log(ZELMOR_LEVEL_NOTICE,
                                   "An exception was encountered while messaging the server: %s",
                                   e.name().c_str());
            } else {
                std::string text =
                    "An exception was encountered while messaging the server: " + e.name() +
                    ". Retrying: " + std::to_string(attempt) + " attempt(s)";
                zelmor_secure_log(kLogIdentity, "%s", text.c_str());
            }
            rootProxy_ = nullptr;
            if (retrying && attempt < kNumberOfAttemptsToInvoke) {
                std::this_thread::sleep_for(std::chrono::duration<double>(kDelayBetweenAttempts));
            } else {
                recentException_ = e;
            }
            if (!retrying || attempt >= kNumberOfAttemptsToInvoke) break;
        }
    }
    if (!persistConnection_ && form_ == Form::Current) {
        if (connection_) connection_->invalidate();
        dropProxyAndConnection();
    }
    return result;
}

bool ZelmorDistantObject::shouldMakeNewConnection(Service&, ChildConnection&) {
    return false;
}

Token ZelmorDistantObject::authenticationData() {
    return formSystemToken(profileTables(), systemBootTime());
}

bool ZelmorDistantObject::authenticate(const uint8_t* data, size_t size) {
    return sameToken(data, size, formClientToken(profileTables(), systemBootTime()));
}
