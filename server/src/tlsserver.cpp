// Server identity, TLS context and client-certificate checks (see tlsserver.h).
#include "tlsserver.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "messages.h"
#include "serverevents.h"
#include "taudit/certid.h"

X509* ServerCertificate = nullptr;
EVP_PKEY* ServerPrivateKey = nullptr;
SSL_CTX* ServerTLSContext = nullptr;

namespace {

// The first PEM object of a file, read with `read` (PEM_read_X509, ...).
template <typename T>
T* ReadPemFile(const char* path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  T* object = read(f, nullptr, nullptr, nullptr);
  fclose(f);
  return object;
}

}  // namespace

int LoadServerIdentity(const char* certificatePath, const char* privateKeyPath) {
  bool configured = certificatePath && *certificatePath && privateKeyPath && *privateKeyPath;
  std::string defaultCert, defaultKey;
  if (!configured) {
    defaultCert = TAuditDefaultCertPath(TAUDIT_DEFAULT_CA_CERT);
    defaultKey = TAuditDefaultCertPath(TAUDIT_DEFAULT_CA_KEY);
    certificatePath = defaultCert.c_str();
    privateKeyPath = defaultKey.c_str();
  }
  X509* cert = ReadPemFile(certificatePath, PEM_read_X509);
  EVP_PKEY* key = ReadPemFile(privateKeyPath, PEM_read_PrivateKey);
  ERR_clear_error();
  if (!cert || !key) {
    X509_free(cert);
    EVP_PKEY_free(key);
    ServerError(MSG_BAD_CERTIFICATE);
    return 0;
  }
  ServerDebug(configured ? MSG_EXTERNAL_CERTIFICATE : MSG_INTERNAL_CERTIFICATE);
  ServerCertificate = cert;
  ServerPrivateKey = key;
  SetServerSigningKey(key);
  return 1;
}

extern "C" int VerifyClientIssuer(int verdict, X509_STORE_CTX* context) {
  if (verdict != 1) return 0;
  if (X509_STORE_CTX_get_error_depth(context) == 0) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    if (!chain || sk_X509_num(chain) > 2) {
      X509_STORE_CTX_set_error(context, X509_V_ERR_PATH_LENGTH_EXCEEDED);
      return 0;
    }
  }
  return 1;
}

int SetupServerTLS() {
  TAuditIDNid();  // registered once, before any connection thread reads it
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) {
    ServerError(MSG_NO_SSL_CONTEXT);
    return 0;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  int message = 0;
  if (!ServerCertificate || SSL_CTX_use_certificate(context, ServerCertificate) != 1)
    message = MSG_NO_PUBLIC_KEY;
  else if (!ServerPrivateKey || SSL_CTX_use_PrivateKey(context, ServerPrivateKey) != 1)
    message = MSG_NO_PRIVATE_KEY;
  else if (SSL_CTX_check_private_key(context) != 1)
    message = MSG_KEY_CHECK_FAILED;
  if (message == 0) {
    // The one trust anchor is the server certificate itself.
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (!store || X509_STORE_add_cert(store, ServerCertificate) != 1) message = MSG_NO_SSL_CONTEXT;
  }
  ERR_clear_error();
  if (message != 0) {
    ServerError(message);
    SSL_CTX_free(context);
    return 0;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                     VerifyClientIssuer);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  ServerTLSContext = context;
  return 1;
}

void ReleaseServerTLS() {
  SSL_CTX_free(ServerTLSContext);
  ServerTLSContext = nullptr;
  SetServerSigningKey(nullptr);
  X509_free(ServerCertificate);
  ServerCertificate = nullptr;
  EVP_PKEY_free(ServerPrivateKey);
  ServerPrivateKey = nullptr;
}
