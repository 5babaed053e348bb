// The serving end's connection delegate: every reply is signed with the client token,
// and a call is taken only when it carries the system token. Each new child
// connection (a new caller) gets the same delegate.
//
// On top of the tokens a service also checks who calls: acceptsCredentials() takes
// root and members of the group that may read the token tables (profileGroup()).
// protect() sets both on a service.
#pragma once

#include "foundation/loop/Service.h"

class KORConnectionAuthenticator : public foundation::dobj::ConnectionDelegate {
  public:
    bool shouldMakeNewConnection(foundation::dobj::Service& parent,
                                 foundation::dobj::ChildConnection& child) override;
    foundation::dobj::Token authenticationData() override;
    bool authenticate(const uint8_t* data, size_t size) override;

    static bool acceptsCredentials(const foundation::dobj::PeerCredentials& creds);
    // Adds the credential check to a service made with an authenticator as delegate.
    static void protect(foundation::dobj::Service& service);
};
