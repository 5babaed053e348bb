// Gathers the daemon's block events into windows and announces each window to the
// notification agent, which fetches its events by ticket from the event service.
//
// A window starts with its first event and lasts kEventCoalesceInterval, however many
// events follow; it holds at most kMaxEventsPerWindow events (later ones are logged and
// dropped). When it closes, its events are filed under a new ticket (a random UUID
// text) and the ticket is announced with kBlockNotification, posted from the service's
// own connection so that the agent can tell it from a forgery. At most
// kMaxCachedTickets - 1 tickets are kept after an announcement: the oldest goes first.
//
// The service (vendService) serves blockEventsForTicket: to root and the product group
// only, each caller authenticated with the boot-time tokens: events name the sites
// people visited, and every member of the group sees every user's blocks.
//
// Main run loop only.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "services/ipc/KORConnectionAuthenticator.h"
#include "webd/BlockEventSink.h"

class JEBBlockPageNotificationHandler : public webd::BlockEventSink {
  public:
    static constexpr size_t kMaxEventsPerWindow = 20;
    static constexpr size_t kMaxCachedTickets = 20;
    static constexpr std::chrono::microseconds kEventCoalesceInterval{5'000'000};

    // The process-wide handler on the calling thread's loop, made on first use and never
    // destroyed.
    static JEBBlockPageNotificationHandler& sharedBlockPageNotificationHandler();

    // Tests make handlers of their own, some with shorter windows.
    explicit JEBBlockPageNotificationHandler(
        foundation::RunLoop& loop, std::chrono::microseconds window = kEventCoalesceInterval);
    ~JEBBlockPageNotificationHandler() override;
    JEBBlockPageNotificationHandler(const JEBBlockPageNotificationHandler&) = delete;
    JEBBlockPageNotificationHandler& operator=(const JEBBlockPageNotificationHandler&) = delete;

    // Registers the event service; once per handler. A failure is logged, not thrown:
    // blocks still happen without anybody to show them.
    void vendService();

    void blockEventDidOccur(const webd::JEBBlockEvent& event) override;
    void prepareAndPostEvent(const webd::JEBBlockEvent& event);
    void coalesceFireAction();
    // A copy of the ticket's events, or nil for an unknown ticket.
    foundation::Value blockEventsForTicket(const std::string& ticket);

    size_t unsentEventCount() const { return unsentEvents_.size(); }
    size_t cachedTicketCount() const { return eventCache_.size(); }
    bool hasTicket(const std::string& ticket) const { return eventCache_.count(ticket) != 0; }
    const foundation::dobj::Service* eventRequestService() const { return service_.get(); }

  private:
    void announce(const std::string& ticket);

    foundation::RunLoop& loop_;
    std::chrono::microseconds window_;
    std::map<std::string, foundation::Array> eventCache_;
    std::deque<std::string> ticketOrder_;  // oldest first
    std::vector<webd::JEBBlockEvent> unsentEvents_;
    foundation::EventSource eventCoalesceTimer_;
    KORConnectionAuthenticator connectionAuthenticator_;
    std::unique_ptr<foundation::dobj::Service> service_;
    bool vended_ = false;
};
