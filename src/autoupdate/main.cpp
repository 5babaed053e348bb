// ZelmorAutoUpdate: the update daemon with its update run.
#include "autoupdate/Daemon.h"
#include "autoupdate/UpdateRun.h"

int main(int argc, char** argv) {
    autoupdate::UpdateRun engine(autoupdate::UpdateRunServices::installed());
    return autoupdate::runDaemon(argc, argv, engine);
}
