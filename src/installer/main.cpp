// Installer: the installer front-end's program (see QOVAppDelegate.h).
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>

#include "installer/QOVAppDelegate.h"

namespace {

// Started from a console or over ssh there is no window system to draw on. Qt then
// ends the program with abort() from inside QApplication's constructor; the user is
// told what is missing instead, with a plain failure status.
constexpr int kExitNoGraphicalSession = 1;
constexpr const char* kNoGraphicalSession =
    "Installer: needs a graphical session, and no display could be opened (DISPLAY and "
    "WAYLAND_DISPLAY are where it looks)\n";

// A platform chosen by name (offscreen, vnc) needs no display of its own.
bool displayNamed() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

[[noreturn]] void noGraphicalSession() {
    fputs(kNoGraphicalSession, stderr);
    fflush(stderr);
    _exit(kExitNoGraphicalSession);
}

QtMessageHandler qtHandler = nullptr;

// While the platform starts: a display that is named but cannot be reached makes Qt
// warn (which says which display) and then give up with a fatal message.
void whilePlatformStarts(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) noGraphicalSession();
    if (qtHandler) qtHandler(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    if (!displayNamed()) noGraphicalSession();
    qtHandler = qInstallMessageHandler(whilePlatformStarts);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    QOVAppDelegate delegate(InstallerEnvironment::fromSystem());
    delegate.window()->show();
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
