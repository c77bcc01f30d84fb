// libevpost: the client side of LogProtocol (see evpost.h).
//
// A handle owns one TCP connection, its TLS session and the client context
// that holds the certificate, key and trusted CA. Reconnecting reuses the
// context, so the credentials are parsed once per LogOpen.
#include "evpost.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "taudit/certid.h"
#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"
#include "taudit/logtransport.h"
#include "taudit/osl.h"

namespace {

constexpr const char* kDefaultServer = "127.0.0.1";
constexpr int kLoginTimeout = 60;
// An acknowledgement comes once the logging channel has stored the event; a
// failing channel makes the server close the connection, so this only bounds
// a server that hangs.
constexpr int kAckTimeout = 600;

struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

const char* Setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

// A read-only BIO over a PEM file or a PEM text.
std::unique_ptr<BIO, BioFree> OpenPem(const char* source, int flags) {
  if (flags == EVPOST_PEM_FILES) return std::unique_ptr<BIO, BioFree>(BIO_new_file(source, "rb"));
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(source, -1));
}

// The client context: TLS 1.2 or newer at the library's default security
// level, the client certificate and key, and exactly the configured CA as
// trust anchor for the server's certificate.
int MakeContext(const char* certificate, const char* privateKey, int flags,
                std::unique_ptr<SSL_CTX, ContextFree>* out) {
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return EVPOST_ERR_MEMORY;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);

  auto certBio = OpenPem(certificate, flags);
  std::unique_ptr<X509, X509Free> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)
                                               : nullptr);
  auto keyBio = OpenPem(privateKey, flags);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1)
    return EVPOST_ERR_CREDENTIALS;

  std::string ca = TAuditDefaultCertPath(TAUDIT_DEFAULT_CA_CERT);
  if (SSL_CTX_load_verify_locations(context.get(), Setting("TAUDIT_LOG_CA", ca.c_str()), nullptr) != 1)
    return EVPOST_ERR_CA;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  *out = std::move(context);
  return 0;
}

int ConnectTo(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do rc = connect(fd, a->ai_addr, a->ai_addrlen);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

}  // namespace

struct EvPostConnection {
  std::mutex Lock;  // serialises every call on the handle
  std::unique_ptr<SSL_CTX, ContextFree> Context;
  std::string Host, Port;
  bool Connected = false;  // guarded by Lock
  LogTransport Wire;       // guarded by Lock

  void Disconnect() {
    TransportDropTLS(&Wire);
    if (Wire.Socket >= 0) close(Wire.Socket);
    Wire.Socket = -1;
    Wire.InputCount = Wire.OutputCount = 0;
    Connected = false;
  }

  // Greeting, 'T', handshake, verdict. Returns 0 or an error number.
  int Connect() {
    Disconnect();
    Wire.Socket = ConnectTo(Host.c_str(), Port.c_str());
    if (Wire.Socket < 0) return EVPOST_ERR_CONNECT;
    TransportSetReceiveTimeout(&Wire, kLoginTimeout);
    uint8_t head[2];
    uint8_t text[255];
    if (!TransportReceiveExact(&Wire, head, 2) || head[0] != LOGP_GREETING_MARK ||
        !TransportReceiveExact(&Wire, text, head[1])) {
      Disconnect();
      return EVPOST_ERR_PROTOCOL;
    }
    uint8_t command = LOGP_TLS_LOGIN, reply = 0;
    if (!TransportSendBuffered(&Wire, &command, 1) || !TransportFlush(&Wire) ||
        !TransportReceiveExact(&Wire, &reply, 1)) {
      Disconnect();
      return EVPOST_ERR_PROTOCOL;
    }
    if (reply != LOGP_REPLY_OK) {
      Disconnect();
      return EVPOST_ERR_REFUSED;
    }
    // Nothing may remain buffered from the plain phase: the handshake reads the socket itself.
    if (Wire.InputCount != 0) {
      Disconnect();
      return EVPOST_ERR_PROTOCOL;
    }
    Wire.TLSSession = TransportNewTLSSession(&Wire, Context.get());
    if (!Wire.TLSSession) {
      Disconnect();
      return EVPOST_ERR_MEMORY;
    }
    if (SSL_connect(Wire.TLSSession) != 1) {
      ERR_clear_error();
      Disconnect();
      return EVPOST_ERR_TLS;
    }
    Wire.Transport = LOG_TRANSPORT_TLS;
    if (!TransportReceiveExact(&Wire, &reply, 1)) {
      Disconnect();
      return EVPOST_ERR_REFUSED;  // the server refuses a certificate after the handshake by closing
    }
    if (reply != LOGP_REPLY_OK && reply != LOGP_REPLY_SECURE) {
      Disconnect();
      return EVPOST_ERR_REFUSED;
    }
    TransportSetReceiveTimeout(&Wire, kAckTimeout);
    Connected = true;
    return 0;
  }
};

namespace {

struct Part {
  const void* bytes;
  uint32_t length;
};

// Sends one event as a 'V' request; false when it could not be sent or, when
// synchronous, was not acknowledged.
bool SendEvent(EvPostConnection* c, EventHeader& h, const Part* parts, size_t partCount, const Part& data,
               bool large) {
  uint64_t payload = 0;
  for (size_t i = 0; i < partCount; ++i) payload += parts[i].length;
  if (!large) payload += data.length;
  uint64_t argument = EVENT_HEADER_BYTES + payload + (large ? data.length : 0);
  if (argument > UINT32_MAX) return false;
  uint8_t request[REQUEST_BYTES + EVENT_HEADER_BYTES];
  EncodeRequest(request, LOGP_REQ_EVENT, uint32_t(argument));
  EncodeEventHeader(h, request + REQUEST_BYTES, EVENT_HEADER_BYTES);
  LogTransport* w = &c->Wire;
  bool ok = TransportSendBuffered(w, request, sizeof request);
  for (size_t i = 0; ok && i < partCount; ++i) ok = TransportSendBuffered(w, parts[i].bytes, parts[i].length);
  if (ok && data.length) ok = TransportSendBuffered(w, data.bytes, data.length);
  if (ok) ok = TransportFlush(w);
  if (ok && (h.Flags & EVF_SYNCHRONOUS)) {
    uint8_t reply = 0;
    ok = TransportReceiveExact(w, &reply, 1) && reply == LOGP_REPLY_OK;
  }
  return ok;
}

uint32_t TextLength(const char* text) { return text ? uint32_t(strnlen(text, EVENT_PAYLOAD_BYTES) + 1) : 0; }

}  // namespace

extern "C" {

TAUDIT_EXPORT LogHandle LogOpen(const char* certificate, const char* privateKey, int flags, int* error) {
  int ignored;
  if (!error) error = &ignored;
  *error = 0;
  if (!certificate || !privateKey || (flags != EVPOST_PEM_FILES && flags != EVPOST_PEM_TEXTS)) {
    *error = EVPOST_ERR_ARGUMENT;
    return nullptr;
  }
  std::unique_ptr<EvPostConnection> c(new (std::nothrow) EvPostConnection);
  if (!c) {
    *error = EVPOST_ERR_MEMORY;
    return nullptr;
  }
  if ((*error = MakeContext(certificate, privateKey, flags, &c->Context)) != 0) {
    ERR_clear_error();
    return nullptr;
  }
  c->Host = Setting("TAUDIT_LOG_SERVER", kDefaultServer);
  uint32_t port = OSLStrToU32(Setting("TAUDIT_LOG_PORT", "289"), 10);
  c->Port = std::to_string(port == 0 || port > 65535 ? LOGP_DEFAULT_PORT : port);
  std::lock_guard<std::mutex> hold(c->Lock);
  if ((*error = c->Connect()) != 0) return nullptr;
  return c.release();
}

TAUDIT_EXPORT int EvPostExt(LogHandle handle, const char* component, uint32_t eventID, int severity,
                            int grouping, int options, const char* originator, int originatorType,
                            const char* target, int targetType, const char* subTarget, const char* text1,
                            const char* text2, const char* text3, uint32_t value1, uint32_t value2,
                            uint32_t value3, int mimeType, uint32_t dataSize, const void* data) {
  if (!handle || (dataSize != 0 && !data)) return 0;
  if (!component) component = "";

  EventHeader h{};
  // Payload order: component, originator, target, subtarget, text 1 to 3, data.
  Part parts[7];
  size_t count = 0;
  auto add = [&](const char* text, uint32_t flag, uint32_t EventHeader::*length) {
    if (!text) return;
    h.Flags |= flag;
    h.*length = TextLength(text);
    parts[count++] = {text, h.*length};
  };
  add(component, 0, &EventHeader::ComponentLength);
  add(originator, EVF_ORIGINATOR, &EventHeader::OriginatorLength);
  add(target, EVF_TARGET, &EventHeader::TargetLength);
  add(subTarget, EVF_SUBTARGET, &EventHeader::SubTargetLength);
  add(text1, EVF_TEXT1, &EventHeader::Text1Length);
  add(text2, EVF_TEXT2, &EventHeader::Text2Length);
  add(text3, EVF_TEXT3, &EventHeader::Text3Length);
  uint64_t texts = 0;
  for (size_t i = 0; i < count; ++i) texts += parts[i].length;
  // A text cut at the payload size would lose its NUL; such an event cannot be sent.
  for (size_t i = 0; i < count; ++i)
    if (static_cast<const char*>(parts[i].bytes)[parts[i].length - 1] != '\0') return 0;
  if (texts > EVENT_PAYLOAD_BYTES) return 0;

  bool large = false;
  if (data && dataSize) {
    h.Flags |= EVF_DATA;
    h.DataSize = dataSize;
    large = texts + dataSize > EVENT_PAYLOAD_BYTES;
    if (large) h.Flags |= EVF_LARGE_DATA;
  }
  if (options & EVPOST_SYNCHRONOUS) h.Flags |= EVF_SYNCHRONOUS;
  timeval now;
  gettimeofday(&now, nullptr);
  h.ClientTimestamp = uint32_t(now.tv_sec);
  h.ClientMS = uint32_t(now.tv_usec / 1000);
  h.EventID = eventID;
  h.Severity = uint32_t(severity);
  h.Grouping = uint32_t(grouping);
  h.Value1 = value1;
  h.Value2 = value2;
  h.Value3 = value3;
  h.MIMEType = uint32_t(mimeType);
  h.OriginatorType = uint32_t(originatorType);
  h.TargetType = uint32_t(targetType);

  Part dataPart{data, h.DataSize};
  std::lock_guard<std::mutex> hold(handle->Lock);
  if (handle->Connected && SendEvent(handle, h, parts, count, dataPart, large)) return 1;
  // A broken connection is opened again once; an event that did not leave is sent on it.
  if (handle->Connect() != 0) return 0;
  if (SendEvent(handle, h, parts, count, dataPart, large)) return 1;
  handle->Disconnect();
  return 0;
}

TAUDIT_EXPORT int LogClose(LogHandle handle) {
  if (!handle) return 0;
  {
    std::lock_guard<std::mutex> hold(handle->Lock);
    handle->Disconnect();
  }
  delete handle;
  return 1;
}

}  // extern "C"
