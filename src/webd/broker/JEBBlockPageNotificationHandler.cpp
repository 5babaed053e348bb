/*
 * Collects block events into batches, files each batch under a ticket and answers requests for it
 * by that ticket. An event goes from blockEventDidOccur through prepareAndPostEvent into
 * unsentEvents_, and the first one starts the timer. When it fires, coalesceFireAction moves the
 * batch into eventCache_ and then calls announce, so the events can be fetched by the time the
 * ticket is known. ticketOrder_ must change together with eventCache_, since eviction takes the
 * oldest ticket from one and erases it from the other.
 */
#include "webd/broker/JEBBlockPageNotificationHandler.h"

#include <cstdio>

#include "foundation/loop/NotificationCenter.h"
#include "services/log/Logger.h"
#include "webd/Uuid.h"
#include "webd/protocol/JEBEventRequestProtocol.h"

using namespace foundation;

namespace {
// The text is passed as an argument to "%s", so a percent sign in a logged URL is not read as a
// format directive.
void logText(int level, const std::string& text) {
    zelmor_log(nullptr, level, "%s", text.c_str());
}

// Runs snprintf twice, first to measure and then to write; the extra byte in the second call is
// for the terminating null. A formatting error gives an empty string.
std::string format(const char* fmt, auto... args) {
    int n = snprintf(nullptr, 0, fmt, args...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}
}  // namespace

JEBBlockPageNotificationHandler&
JEBBlockPageNotificationHandler::sharedBlockPageNotificationHandler() {
    // Lives as long as the process, like the service it vends.
    static JEBBlockPageNotificationHandler* handler =
        new JEBBlockPageNotificationHandler(RunLoop::current());
    return *handler;
}

JEBBlockPageNotificationHandler::JEBBlockPageNotificationHandler(RunLoop& loop,
                                                                 std::chrono::microseconds window)
    : loop_(loop), window_(window) {}

JEBBlockPageNotificationHandler::~JEBBlockPageNotificationHandler() = default;

void JEBBlockPageNotificationHandler::vendService() {
    if (vended_) return;
    // Set before the attempt, so a later call does not retry a failed registration.
    vended_ = true;
    try {
        service_ = std::make_unique<dobj::Service>(
            loop_, kEventRequestServiceName, jebEventRequestProtocol(), &connectionAuthenticator_,
            [this](const dobj::Selector&, const Array& args, const dobj::ChildConnection&) {
                // A ticket argument that is not text becomes the empty string, which
                // blockEventsForTicket answers with nil.
                return blockEventsForTicket(args.at(0).stringOr(""));
            });
        KORConnectionAuthenticator::protect(*service_);
    } catch (const dobj::Exception& e) {
        logText(ZELMOR_LEVEL_ERR,
                std::string("cannot vend ") + kEventRequestServiceName + ": " + e.what());
    }
}

void JEBBlockPageNotificationHandler::blockEventDidOccur(const webd::JEBBlockEvent& event) {
    prepareAndPostEvent(event);
}

void JEBBlockPageNotificationHandler::prepareAndPostEvent(const webd::JEBBlockEvent& event) {
    if (event.empty()) return;
    if (unsentEvents_.size() >= kMaxEventsPerWindow) {
        double seconds = std::chrono::duration<double>(window_).count();
        logText(ZELMOR_LEVEL_DEBUG,
                format("More than %d events occured withing %f seconds, ignoring this event (%s)",
                       static_cast<int>(kMaxEventsPerWindow), seconds,
                       Value(event).description().c_str()));
        return;
    }
    unsentEvents_.push_back(event);
    // A running timer is left alone, so later events do not extend the window: with the default 5
    // s, events at 0 s and 4 s both leave at 5 s.
    if (!eventCoalesceTimer_)
        eventCoalesceTimer_ = loop_.addTimer(window_, [this] { coalesceFireAction(); });
}

void JEBBlockPageNotificationHandler::coalesceFireAction() {
    eventCoalesceTimer_.reset();
    if (!unsentEvents_.empty()) {
        std::string ticket = webd::newUuidString();
        size_t count = unsentEvents_.size();
        Array& filed = eventCache_[ticket];
        filed.reserve(count);
        for (auto& event : unsentEvents_) filed.emplace_back(std::move(event));
        ticketOrder_.push_back(ticket);
        unsentEvents_.clear();
        announce(ticket);
        logText(ZELMOR_LEVEL_DEBUG, format("Notification for %u events sent with ticket: %s",
                                           static_cast<unsigned>(count), ticket.c_str()));
    }
    // The oldest ticket goes, never the one just announced: the agent has yet to fetch it.
    if (eventCache_.size() >= kMaxCachedTickets) {
        // One removal is enough because a call files at most one ticket: the twentieth brings the
        // cache to 20, and this takes it back to 19. The text is copied because pop_front destroys
        // the original before the erase needs it.
        std::string oldest = ticketOrder_.front();
        ticketOrder_.pop_front();
        logText(ZELMOR_LEVEL_INFO, "Event Cache full. Removing ticket " + oldest);
        eventCache_.erase(oldest);
    }
}

// Without a service the post goes through the current notification center. If posting fails, the
// ticket stays cached and still counts towards the limit.
void JEBBlockPageNotificationHandler::announce(const std::string& ticket) {
    Dictionary userInfo{{kBlockNotificationTicketKey, ticket}};
    try {
        if (service_)
            service_->post(kBlockNotification, kBlockNotificationSender, userInfo);
        else
            dobj::NotificationCenter::current().post(kBlockNotification, kBlockNotificationSender,
                                                     userInfo);
    } catch (const dobj::Exception& e) {
        logText(ZELMOR_LEVEL_ERR,
                std::string("cannot announce ticket ") + ticket + ": " + e.what());
    }
}

// Reading does not remove the ticket, so it can be fetched again until it is evicted.
Value JEBBlockPageNotificationHandler::blockEventsForTicket(const std::string& ticket) {
    auto it = eventCache_.find(ticket);
    if (ticket.empty() || it == eventCache_.end()) {
        logText(ZELMOR_LEVEL_INFO, "There are no events for ticket " +
                                       (ticket.empty() ? std::string("(null)") : ticket));
        return Value();
    }
    logText(ZELMOR_LEVEL_DEBUG, format("Retrieving %u events for ticket %s",
                                       static_cast<unsigned>(it->second.size()), ticket.c_str()));
    return it->second;
}
