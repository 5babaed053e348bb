// settings-server --store FILE SERVICE-NAME...
//
// Serves the settings protocol for each named domain (e.g.
// com.zelmor.CommonPreferences) from the property-list FILE, authenticating callers
// as the system's services do. When every name is registered it posts each domain's
// start notification and writes "ready" on standard output; every change of a setting
// posts KORGlobalSettingsDidChangeNotification (object: the domain's service name,
// userInfo: KORGlobalSettingsKeyModified = the key). versionDictionary and
// warehouseTagString answer the domain's entries of those names in FILE, or nil.
// Stops on SIGTERM or SIGINT.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SettingsStore.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "services/ipc/KORConnectionAuthenticator.h"
#include "services/ipc/KORGlobalSettingsClient.h"

using namespace foundation;

namespace {
std::string startNotificationFor(const std::string& service) {
    for (const auto& d : {kUpdateSettingsDomain, kCommonSettingsDomain,
                          kDeviceControlSettingsDomain, kAppControlSettingsDomain})
        if (service == d.serviceName) return d.startNotification;
    return service + ".didStart";
}

int usage() {
    fprintf(stderr, "usage: settings-server --store FILE SERVICE-NAME...\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[1], "--store") != 0) return usage();
    std::vector<std::string> names(argv + 3, argv + argc);
    try {
        SettingsStore store(argv[2]);
        RunLoop& loop = RunLoop::current();
        KORConnectionAuthenticator authenticator;
        std::vector<std::unique_ptr<dobj::Service>> services;
        for (const auto& name : names) {
            // Filled in below: a domain's notices come from the connection that owns its name.
            auto owner = std::make_shared<dobj::Service*>(nullptr);
            auto handler = [&store, owner, name](const dobj::Selector& sel, const Array& args,
                                                 const dobj::ChildConnection&) -> Value {
                Array changed;
                Value result = store.serve(name, sel, args, changed);
                for (const auto& key : changed)
                    (*owner)->post(kKORGlobalSettingsDidChangeNotification, name,
                                   Dictionary{{kKORGlobalSettingsKeyModified, key}});
                return result;
            };
            services.push_back(std::make_unique<dobj::Service>(
                loop, name, korGlobalSettingsProtocol(), &authenticator, handler));
            *owner = services.back().get();
            KORConnectionAuthenticator::protect(*services.back());
        }
        auto term = loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(0); });
        auto intr = loop.addSignal(SIGINT, [&](const signalfd_siginfo&) { loop.stop(0); });
        for (size_t i = 0; i < names.size(); ++i)
            services[i]->post(startNotificationFor(names[i]), names[i]);
        printf("ready\n");
        fflush(stdout);
        return loop.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "settings-server: %s\n", e.what());
        return 1;
    }
}
