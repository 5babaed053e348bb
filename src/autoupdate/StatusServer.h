// The status server: the daemon's one owner of the current status. It serves the
// status to clients on two local sockets (one for root only, one for everyone),
// starts updates on request, takes cancel and preference-change requests, holds
// the update lock, receives every report of the worker on the main loop and
// answers it with go on or abort, persists final states, hands them to the log,
// and performs the daemon's stop.
//
// Clients speak lk_ipc_message, 2084 bytes each way. A request is collected as the
// connection becomes readable, in as many reads as it takes, within
// kRequestLimit; a client that says nothing never holds up the others.
//
// Everything runs on the main loop except report(), which the worker (or any
// thread the engine reports from) calls and which blocks until the main loop has
// answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "autoupdate/Scheduler.h"
#include "autoupdate/StatusRecord.h"
#include "autoupdate/UpdateEngine.h"
#include "autoupdate/Worker.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

namespace autoupdate {

inline constexpr const char* kPersistentStatusFile = "zelmorautoupdate.plist";

class StatusServer : public UpdateReporter {
  public:
    static constexpr size_t kMaxClients = 32;
    static constexpr std::chrono::seconds kRequestLimit{5};
    static constexpr int kLockWindow = 90;  // seconds another updater's time holds off ours

    StatusServer(foundation::RunLoop& loop, const UpdateClock& clock);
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

    void lk_ipc_callback(const lk_status_record* record, bool more, uint8_t& answer);
    void serveReport();
    void makeSocket(foundation::UniqueFd& fd, foundation::EventSource& source,
                    const std::string& path, bool secure);
    void accept(int listener, bool secure);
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
    Scheduler* scheduler_ = nullptr;
    Worker* worker_ = nullptr;

    // The context.
    bool busy_ = false, cancel_ = false, stopping_ = false, startedFromWorld_ = false;
    // The current record is a server's failure after which the run tries another.
    bool anotherServer_ = false;
    lk_status_record record_{};

    foundation::UniqueFd secure_, unsecure_, lock_;
    foundation::EventSource secureSource_, unsecureSource_, sweep_;
    std::string securePath_, unsecurePath_, lockPath_, statusPath_;
    std::map<Connection*, std::unique_ptr<Connection>> connections_;
    std::deque<Connection*> grequests_;
    std::vector<Connection*> gnotifies_;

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
