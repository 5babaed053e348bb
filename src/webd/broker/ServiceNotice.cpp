/*
 * Decides whether a notice came from the service's owner, refusing an empty sender when a live
 * connection names that owner.
 */
#include "webd/broker/ServiceNotice.h"

using namespace foundation::dobj;

bool isFromServiceOwner(const ZelmorDistantObject& client, const Notification& notification) {
    const Connection* c = client.connection();
    if (c && c->isValid()) return !notification.sender.empty() && notification.sender == c->owner();
    return NotificationCenter::current().isFromOwnerOf(notification, client.remoteServerName());
}
