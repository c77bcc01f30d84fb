// LogProtocol, the server side: the greeting and the first phase (logins,
// return to plain, log-schema query) and the second phase (requests and
// event reception), run by each connection's own thread.
//
// Every violation, refusal and lost connection makes these functions return;
// the connection thread then tears the connection down (connection.h).
#pragma once

#include <stdint.h>

struct ConnectionRecord;

// Largest LargeData part a client may announce; larger ones end the
// connection. TAUDIT_MAX_LARGE_DATA (bytes, default 16 MiB), read once.
uint64_t MaxLargeDataBytes();

// The greeting, the first phase and, after a login, the second phase.
void RunConnection(ConnectionRecord* c);
