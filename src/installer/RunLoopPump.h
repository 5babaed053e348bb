// Runs the main thread's RunLoop inside Qt's event loop, so that bus replies,
// notifications and death notices arrive on the Qt main thread with no second loop
// thread: a socket notifier on the sd-event descriptor dispatches the loop until it
// is idle.
//
// Qt code that talks to the bus directly (a call, a name lookup) may leave work
// that the descriptor does not show (messages read while waiting for a reply,
// deferred death notices): it calls kick() afterwards, which drains the loop once
// control is back in Qt's event loop.
#pragma once

#include <QSocketNotifier>

namespace foundation {
class RunLoop;
}

class RunLoopPump {
  public:
    explicit RunLoopPump(foundation::RunLoop& loop);
    RunLoopPump(const RunLoopPump&) = delete;
    RunLoopPump& operator=(const RunLoopPump&) = delete;

    // Dispatches until nothing is pending. Not re-entered from its own callouts.
    void drain();
    void kick();

  private:
    foundation::RunLoop& loop_;
    QSocketNotifier notifier_;
    bool draining_ = false;
    bool kicked_ = false;
};
