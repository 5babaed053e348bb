// The status server: the daemon's one owner of the current status. It serves the
// status to clients on two local sockets (one for root only, one for everyone),
// starts updates on request, takes cancel and preference-change requests, holds
// the update lock, receives every report of the worker on the main loop and
// answers it with go on or abort, persists final states, hands them to the log,
// and performs the daemon's stop.
//
// Clients speak lk_ipc_message, 2084 bytes each way. A request is collected as the
// connection becomes readable, in as many reads as it takes, within the request
// limit; a client that says nothing never holds up the others. What clients can
// make the server hold is bounded per peer uid (StatusLimits): root's connections,
// waiting requests and subscriptions never compete with anyone else's.
//
// An update root asked for, or follows through the owner-only socket, is root's: a
// cancel from the world socket is refused. One a user started from the world socket
// may be cancelled there by that user (or root) only. Update-now from the world
// socket starts at most one update per user and interval, and a bounded number of
// all users together; a refused one is answered "refused", which the update client
// reports as an update it cannot perform now.
//
// Everything runs on the main loop except report(), which the worker (or any
// thread the engine reports from) calls and which blocks until the main loop has
// answered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/UpdateEngine.h"
#include "autoupdate/daemon/Scheduler.h"
#include "autoupdate/daemon/StatusLimits.h"
#include "autoupdate/daemon/Worker.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

namespace autoupdate {

inline constexpr const char* kPersistentStatusFile = "zelmorautoupdate.plist";

class StatusServer : public UpdateReporter {
  public:
    static constexpr int kLockWindow = 90;  // seconds another updater's time holds off ours

    StatusServer(foundation::RunLoop& loop, const UpdateClock& clock,
                 const StatusLimits& limits = {});
    ~StatusServer() override;

    void attach(Scheduler& scheduler, Worker& worker);

    // Sockets, restore of the persisted status, then the schedule or the resume.
    // Ends the process (status 22) when a socket cannot be made.
    void lk_ipc_init();
    void lk_ipc_destroy();

    bool lk_ipc_start(bool fromWorld);
    uint8_t report(const lk_status_record* record, bool more) override;  // lk_ipc_update
    void lk_ipc_stop();
    void lk_ipc_changed();
    void lk_ipc_refresh();
    bool lk_ipc_check(const lk_status_record& record) const;
    double lk_ipc_time() const;
    // SIGHUP and kLKPreferencesChanged from root.
    void reload();

    const lk_status_record& current() const { return record_; }

  private:
    struct Connection;
    enum class Role { Request, Watching, Subscriber };
    // A listening socket. Out of descriptors or kernel memory it stops accepting
    // until the next sweep.
    struct Listener {
        foundation::UniqueFd fd;
        foundation::EventSource source;
        std::string path;
        bool secure = false;
        bool paused = false;
        bool acceptDeferred = false;
    };

    void lk_ipc_callback(const lk_status_record* record, bool more, uint8_t& answer);
    void serveReport();
    void makeSocket(Listener& listener);
    void accept(Listener& listener);
    void pauseAccepting(Listener& listener);
    bool admit(uid_t uid);
    bool tableRoom(std::vector<Connection*>& table, const Connection& c, size_t limit);
    // Counts a connection of `uid` that opened, or closed.
    void tally(uid_t uid, bool opened);
    size_t tableShare(const std::vector<Connection*>& table, const Connection& c) const;
    bool mayStartFromWorld(uid_t uid);
    void readable(Connection& c, uint32_t events);
    void lk_ipc_process(Connection& c);
    void lk_ipc_manage(Connection& c);
    bool lk_ipc_handle(Connection& c, const lk_status_record& record);
    bool sendStatus(Connection& c, uint32_t code);
    void close(Connection& c);
    void sweep();
    void releaseLock();
    void persist();
    void restore();

    foundation::RunLoop& loop_;
    const UpdateClock& clock_;
    const StatusLimits limits_;
    Scheduler* scheduler_ = nullptr;
    Worker* worker_ = nullptr;

    // The context.
    bool busy_ = false, cancel_ = false, stopping_ = false, startedFromWorld_ = false;
    // Who asked for the running update on the world socket.
    uid_t startedBy_ = 0;
    // The current record is a server's failure after which the run tries another.
    bool anotherServer_ = false;
    lk_status_record record_{};

    Listener secure_, unsecure_;
    foundation::UniqueFd lock_;
    foundation::EventSource sweep_;
    std::string lockPath_, statusPath_;
    std::map<Connection*, std::unique_ptr<Connection>> connections_;
    uint64_t accepted_ = 0;               // connections accepted so far: their order
    std::vector<Connection*> grequests_;  // in the order they came
    std::vector<Connection*> gnotifies_;
    // Open connections: root's, and those of every other uid that has any.
    size_t rootConnections_ = 0, othersConnections_ = 0;
    std::map<uid_t, size_t> userConnections_;
    // When each uid other than root last started an update from the world socket,
    // while that holds off its next start.
    std::map<uid_t, std::chrono::steady_clock::time_point> worldStarts_;

    // The report hop: one report at a time waits here for the main loop.
    struct Pending {
        const lk_status_record* record;
        bool more;
        bool answered = false;
        uint8_t answer = kLKAbort;
    };
    std::mutex reportLock_;
    std::condition_variable reportAnswered_;
    Pending* pending_ = nullptr;
    bool gone_ = false;
};

}  // namespace autoupdate
