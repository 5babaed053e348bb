// The step of a wait on the installer's window: Qt's events (which also drive the
// main thread's bus traffic) must be turned for the window to change at all.
#pragma once

#include <QCoreApplication>
#include <algorithm>
#include <chrono>

#include "support/WaitUntil.h"

// Turns Qt's events for at most `most` (and at most 20 ms, so that a condition
// without an event of its own, such as a log line, is looked at again soon).
inline void turnQtEvents(std::chrono::milliseconds most) {
    auto slice = std::min(most, std::chrono::milliseconds(20));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, static_cast<int>(slice.count()));
}
