/* libevpost: the event submission library, the client side of LogProtocol.
 *
 * An event source (the directory plug-in, the evpost command, the load
 * generator) opens one connection to tessald with its client certificate and
 * key, submits audit events on it and closes it. The library reads the
 * greeting, logs in by TLS client certificate ('T'), verifies the server's
 * certificate against the CA certificate, and sends every event as a 'V'
 * request with the 92-byte header; when the inline parts and the data would
 * pass the 5044-byte payload, the data travels as LargeData after it.
 *
 * One handle may be used from several threads at once: the calls on it are
 * serialised. A connection that broke is opened again (once) by the next
 * EvPostExt on the handle.
 *
 * Settings (environment variables, read by LogOpen):
 *   TAUDIT_LOG_SERVER  host name or IPv4 address of tessald (default 127.0.0.1)
 *   TAUDIT_LOG_PORT    its TCP port (default 289)
 *   TAUDIT_LOG_CA      PEM file of the CA certificate that the server's
 *                      certificate must be issued by (or be)
 *                      (default: cacert.pem in TAUDIT_CERT_DIR, the
 *                      installation's own CA, taudit/certid.h)
 */
#ifndef TAUDIT_EVPOST_H
#define TAUDIT_EVPOST_H

#include <stdint.h>

#include "taudit/driverabi.h" /* TAUDIT_EXPORT */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EvPostConnection* LogHandle;

/* LogOpen flags: both arguments are names of PEM files (4), or the PEM texts. */
#define EVPOST_PEM_TEXTS 0
#define EVPOST_PEM_FILES 4

/* EvPostExt options (its sixth argument): wait until the server has stored it. */
#define EVPOST_SYNCHRONOUS 0x1

/* Error numbers of LogOpen. */
#define EVPOST_ERR_ARGUMENT 1    /* a NULL certificate or key, or unknown flags */
#define EVPOST_ERR_MEMORY 2
#define EVPOST_ERR_CREDENTIALS 3 /* certificate or key unreadable, or not a pair */
#define EVPOST_ERR_CA 4          /* the CA certificate file cannot be read */
#define EVPOST_ERR_CONNECT 5     /* no TCP connection to the server */
#define EVPOST_ERR_PROTOCOL 6    /* no greeting, or the server closed the connection */
#define EVPOST_ERR_TLS 7         /* handshake failed (includes an untrusted server) */
#define EVPOST_ERR_REFUSED 8     /* the server refused the login */

/* Opens and logs in a connection. Returns the handle, or NULL with an error
 * number in *error (when error is not NULL). */
TAUDIT_EXPORT LogHandle LogOpen(const char* certificate, const char* privateKey, int flags, int* error);

/* Submits one audit event. Texts are NUL-terminated UTF-8 or NULL for an
 * absent part (a NULL component is sent as the empty text); data is NULL or
 * dataSize bytes. With EVPOST_SYNCHRONOUS in options the call returns once the
 * server's logging channel has stored the event. Returns 1, or 0 when the
 * event was not sent (or, when synchronous, not acknowledged). */
TAUDIT_EXPORT int EvPostExt(LogHandle handle, const char* component, uint32_t eventID, int severity,
                            int grouping, int options, const char* originator, int originatorType,
                            const char* target, int targetType, const char* subTarget,
                            const char* text1, const char* text2, const char* text3, uint32_t value1,
                            uint32_t value2, uint32_t value3, int mimeType, uint32_t dataSize,
                            const void* data);

/* Closes the connection and frees the handle. Returns 1 (0 for NULL). */
TAUDIT_EXPORT int LogClose(LogHandle handle);

#ifdef __cplusplus
}
#endif

#endif
