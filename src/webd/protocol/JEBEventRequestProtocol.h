// The web-protection daemon's block-event service and its announcement, as the
// notification agent reaches them.
//
// After a window of blocks the daemon posts kBlockNotification (object
// kBlockNotificationSender, the ticket under kBlockNotificationTicketKey) from the
// connection that owns kEventRequestServiceName; blockEventsForTicket: on that service
// answers the window's events (an array of dictionaries of texts) or nil.
#pragma once

#include "foundation/loop/Protocol.h"

inline constexpr const char* kJEBEventRequestProtocol = "JEBEventRequestProtocol";
inline constexpr const char* kEventRequestServiceName =
    "com.zelmor.jeb.distantobject.requestserver";
inline constexpr const char* kBlockNotification = "com.zelmor.jeb.notification.didblock";
inline constexpr const char* kBlockNotificationSender = "com.zelmor.jeb.notification.sender";
inline constexpr const char* kBlockNotificationTicketKey = "com.zelmor.jeb.notification.ticket";

inline constexpr const char* kBlockEventsForTicket = "blockEventsForTicket:";

// The protocol's table, known to the process by its name once this is called.
const foundation::dobj::Protocol& jebEventRequestProtocol();
