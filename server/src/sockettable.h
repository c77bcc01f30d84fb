// The client socket table: every client connection's socket, so that the
// storage thread (when the logging channel fails) and the shutdown can end all
// connections at once.
//
// Ownership rule: no thread but a connection's own ever closes its socket.
// Other threads end connections with shutdown(SHUT_RDWR), which makes the
// owner's next receive or send fail, and the owner then closes. A close from
// another thread would let the socket number be reused by a new connection
// while the owner still sends or receives on it. For the same reason the
// owner leaves the table (under the table lock) before it closes.
//
// The table is a growable array of socket numbers, -1 for a free entry,
// guarded by ClientSocketTableLock. A new socket takes the first free entry,
// else it is appended; when the append would fill the array, the array first
// grows by 50 entries.
#pragma once

#include <stddef.h>

#include <mutex>

extern std::mutex ClientSocketTableLock;  // guards the table's array, count and capacity

// Enters a connection's socket. Returns 1; 0 when the array cannot grow: then
// the socket is not entered (the entries already there are kept), and the
// caller must not serve the connection, since nothing could end it.
int ClientSocketEnter(int socket);

// The owner's close: leaves the table, then closes the socket. Only the thread
// that owns the connection calls it.
void ClientSocketClose(int socket);

// Ends every connection in the table: shutdown(SHUT_RDWR) on each socket and
// its entry set to -1. Returns the number of entries, free ones included (the
// count that the shutdown prints).
int EndAllClientConnections();

// The refuse-clients step of the storage thread: sets the refuse-clients flag
// (serverstate.h) and ends every connection in the table.
void RefuseClientConnections();

// Entries in use (not -1); for tests and diagnostics.
int ClientSocketCount();

// Frees the array (the shutdown's last step, and tests).
void FreeClientSocketTable();

// Replaces the allocator that grows the array (realloc semantics); NULL
// restores realloc. For tests that make the growth fail.
void SetClientSocketTableAllocator(void* (*reallocate)(void* block, size_t bytes));
