// Waits on Qt's events (which also drive the main thread's bus traffic) until
// `done` answers true or `ms` milliseconds pass; answers whether it became true.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

inline bool waitForQtEvents(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}
