/*
 * Answers a service's connection callbacks with tokens formed from the cached tables and boot
 * time, and supplies a separate uid and group check.
 */
#include "services/ipc/KORConnectionAuthenticator.h"

#include <algorithm>

#include "services/ipc/BootTokens.h"

using namespace foundation::dobj;

bool KORConnectionAuthenticator::shouldMakeNewConnection(Service& parent, ChildConnection& child) {
    child.delegate = parent.delegate();
    return true;
}

Token KORConnectionAuthenticator::authenticationData() {
    return formClientToken(profileTables(), systemBootTime());
}

bool KORConnectionAuthenticator::authenticate(const uint8_t* data, size_t size) {
    return sameToken(data, size, formSystemToken(profileTables(), systemBootTime()));
}

bool KORConnectionAuthenticator::acceptsCredentials(const PeerCredentials& creds) {
    if (creds.uid == 0) return true;
    // Looked up afresh for each non-root caller, so a changed file group applies at once, unlike
    // the tables, read once per process; nullopt leaves root alone admitted.
    auto group = profileGroup();
    return group && std::find(creds.gids.begin(), creds.gids.end(), *group) != creds.gids.end();
}

void KORConnectionAuthenticator::protect(Service& service) {
    service.setPeerCheck(&acceptsCredentials);
}
