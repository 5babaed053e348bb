// The run's services as the daemon uses them (apart, so that tests that replace
// them need not link the installation step).
#include "autoupdate/run/UpdateRun.h"
#include "autoupdate/run/UpdateRunReach.h"
#include "foundation/core/Paths.h"

namespace autoupdate {

UpdateRunServices UpdateRunServices::installed() {
    UpdateRunServices s;
    s.install = lk_update_trigger;
    s.resume = lk_update_updating;
    s.reachable = hostReachable;
    s.certificateFolder = foundation::paths::get(foundation::paths::Location::UpdateCertificates);
    return s;
}

}  // namespace autoupdate
