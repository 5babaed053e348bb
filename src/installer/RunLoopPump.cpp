/*
 * Descriptor activity and zero-delay timers both end in drain(), and two flags keep it from
 * nesting or being queued twice.
 */
#include "installer/RunLoopPump.h"

#include <systemd/sd-event.h>

#include <QTimer>
#include <chrono>

#include "foundation/loop/RunLoop.h"

RunLoopPump::RunLoopPump(foundation::RunLoop& loop)
    : loop_(loop), notifier_(sd_event_get_fd(loop.event()), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { drain(); });
    kick();
}

void RunLoopPump::drain() {
    if (draining_) return;
    draining_ = true;
    while (loop_.runOnce(std::chrono::milliseconds(0))) {
    }
    draining_ = false;
}

void RunLoopPump::kick() {
    if (kicked_) return;
    kicked_ = true;
    QTimer::singleShot(0, &notifier_, [this] {
        // Cleared before draining, so a kick() from a callout queues another pass.
        kicked_ = false;
        drain();
    });
}
