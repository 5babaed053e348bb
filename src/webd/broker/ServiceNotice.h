// Which notifications a service client acts on. Anybody on the bus may post any
// notification; a client acts only on those posted by whoever owns its service's
// name now.
#pragma once

#include "foundation/loop/NotificationCenter.h"
#include "services/ipc/ZelmorDistantObject.h"

// While the client holds a live connection, that connection is bound to the owner,
// which answers at once; otherwise the bus daemon is asked who owns the name.
bool isFromServiceOwner(const ZelmorDistantObject& client,
                        const foundation::dobj::Notification& notification);
