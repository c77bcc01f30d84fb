// LoginToDirectory: tessald logs into the directory as its own logging-server
// object, with the ServerPassword derived from the object's TAuditIdentifier
// and the tree name (taudit/serverpassword.h). It keeps no stored password.
#pragma once

#include "taudit/driverabi.h"

// Returns the logged-in context, or NULL after its message (58, 59, 60, 61;
// none when the final login is refused: start-up then prints 25). Fills
// LoggingServerDN.
DXBContextRec* LoginToDirectory();
