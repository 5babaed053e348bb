// ZelmorAutoUpdate: the update daemon with its update run.
#include "autoupdate/daemon/Daemon.h"
#include "autoupdate/run/UpdateRun.h"

int main(int argc, char** argv) {
    autoupdate::UpdateRun engine(autoupdate::UpdateRunServices::installed());
    return autoupdate::runDaemon(argc, argv, engine);
}
