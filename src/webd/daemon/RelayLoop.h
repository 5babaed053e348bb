// A relay loop: a thread of its own with a RunLoop on which relayed connections live.
// The daemon accepts on its main loop and hands each connection, with its destination,
// to one relay loop, so that the relaying uses the cores the daemon may run on while the
// bus, the settings and the block-event service stay on the main loop.
//
// Threads and ownership:
// - A RelayLoop object is made, called and destroyed on the main loop's thread; its
//   public calls are main-thread only (proxyCount() may be read from anywhere).
// - Its thread runs its own RunLoop. Every proxy it makes lives on that loop alone: the
//   proxy's engine (one engine, one loop: the engine has no locks), its nodes, sockets,
//   timers and deferred calls are made, used and destroyed on that thread.
// - The broker, the block-event sink and the settings stay on the main loop. Whatever
//   crosses goes through RunLoop::post, in FIFO order, and never under a lock held
//   across a callback:
//     main -> relay: new connections, settings, broker answers, the stop;
//     relay -> main: lookup and scan requests, block events.
//   The broker answers on the main loop in its own order and the answers are posted to
//   the relay loop in that order, so a connection sees them as the broker gave them.
// - The proxies' broker is a stand-in on the relay loop: it hands out its own tokens at
//   once and passes each request to the broker on the main loop; a request the broker
//   refuses there (no token) is answered nil, which the proxy takes as clean, as it
//   would have taken the refusal. A proxy with a request under way is kept alive on the
//   relay loop until its answer arrives, as the broker keeps its requesters.
// - stop() ends the thread at its loop's next pass: every proxy (and with it its
//   sockets) is released on the relay thread first. After stop() nothing is posted to
//   the relay loop, and answers or events still on their way are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/resources/Resources.h"
#include "webd/BlockEventSink.h"
#include "webd/FilterRequestBroker.h"
#include "webd/relay/QOVProxy.h"
#include "webd/sites/FilterSettings.h"

namespace webd {

// Makes the proxy of an accepted connection on `loop` and connects it to its
// destination; logs and answers null when either step fails (the connection is then
// closed once).
std::shared_ptr<QOVProxy> startProxy(foundation::UniqueFd fd, const std::string& address,
                                     uint16_t port, QOVProxyCollaborators collaborators,
                                     foundation::RunLoop& loop, QOVProxyOptions options);

struct RelayLoopCollaborators {
    FilterRequestBroker& broker;             // main loop
    BlockEventSink& blockEvents;             // main loop
    const foundation::Resources& resources;  // read from every loop
};

class RelayLoop {
  public:
    // Starts the thread. `mainLoop` is the calling thread's loop.
    RelayLoop(foundation::RunLoop& mainLoop, RelayLoopCollaborators collaborators,
              QOVProxyOptions options);
    ~RelayLoop();  // stop()
    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;

    // Hands over an accepted connection and its destination.
    void relay(foundation::UniqueFd fd, std::string address, uint16_t port);
    // The settings proxies of this loop answer from, from now on.
    void setSettings(const FilterSettings& settings);
    // Releases every proxy on the relay thread and ends the thread. Idempotent.
    void stop();

    // Connections relayed now (made and not yet released).
    size_t proxyCount() const { return proxyCount_.load(std::memory_order_relaxed); }

  private:
    class Link;
    struct Mailbox;

    void start(foundation::UniqueFd fd, const std::string& address, uint16_t port);
    void proxyBecameInvalid(QOVProxy& proxy);

    foundation::RunLoop& mainLoop_;
    RelayLoopCollaborators collaborators_;
    QOVProxyOptions options_;
    // Made here, run and destroyed on the thread; valid for posts until stop().
    foundation::RunLoop* loop_ = nullptr;
    std::unique_ptr<Link> link_;                   // relay thread, except making and destroying
    std::shared_ptr<Mailbox> mailbox_;             // main thread
    std::set<std::shared_ptr<QOVProxy>> proxies_;  // relay thread
    std::atomic<size_t> proxyCount_{0};
    std::thread thread_;
};

}  // namespace webd
