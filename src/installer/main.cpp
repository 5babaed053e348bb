// Installer: the installer front-end's program (see QOVAppDelegate.h).
#include <pthread.h>

#include <QApplication>

#include "installer/QOVAppDelegate.h"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    QApplication app(argc, argv);
    QOVAppDelegate delegate(InstallerEnvironment::fromSystem());
    delegate.window()->show();
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
