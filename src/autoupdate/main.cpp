// ZelmorAutoUpdate: the update daemon. Its update run comes with the downloads
// part; until then every job ends as a check error, so that nothing claims an
// update that did not happen. An installation a stop interrupted is followed to
// its end.
#include <cstring>

#include "autoupdate/Daemon.h"
#include "autoupdate/Install.h"
#include "autoupdate/UpdateRunConfig.h"

namespace {

class PendingEngine : public autoupdate::UpdateEngine {
  public:
    void perform(uint32_t mode, const autoupdate::UpdatePreferences& prefs,
                 autoupdate::UpdateReporter& reporter) override {
        autoupdate::lk_status_record r{};
        r.state = autoupdate::kLKStatusCheckError;
        r.trigger = mode;
        r.server_kind = prefs.primary.type == autoupdate::ServerType::Http
                            ? autoupdate::kLKPrimaryHttp
                        : prefs.primary.type == autoupdate::ServerType::FileShare
                            ? autoupdate::kLKPrimaryFileShare
                            : autoupdate::kLKPrimaryVendor;
        strncpy(r.server_url, prefs.primary.url.c_str(), sizeof r.server_url - 1);
        r.error = 2;  // unexpected error
        reporter.report(&r, false);
    }
    void resume(const autoupdate::lk_status_record& record,
                autoupdate::UpdateReporter& reporter) override {
        autoupdate::lk_update_updating(record, reporter,
                                       autoupdate::UpdateFolders::installed().restart);
    }
};

}  // namespace

int main(int argc, char** argv) {
    PendingEngine engine;
    return autoupdate::runDaemon(argc, argv, engine);
}
