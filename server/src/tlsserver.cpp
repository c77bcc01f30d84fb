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

#include "messages.h"
#include "serverevents.h"

X509* ServerCertificate = nullptr;
EVP_PKEY* ServerPrivateKey = nullptr;
SSL_CTX* ServerTLSContext = nullptr;

namespace {

const char* Setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

X509* ReadCertificateFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return cert;
}

EVP_PKEY* ReadPrivateKeyFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return key;
}

}  // namespace

int LoadServerIdentity(const char* certificatePath, const char* privateKeyPath) {
  bool configured = certificatePath && *certificatePath && privateKeyPath && *privateKeyPath;
  if (!configured) {
    certificatePath = Setting("TAUDIT_DEFAULT_CERT", "/etc/opt/brennick/taudit/cacert.pem");
    privateKeyPath = Setting("TAUDIT_DEFAULT_KEY", "/etc/opt/brennick/taudit/capkey.pem");
  }
  X509* cert = ReadCertificateFile(certificatePath);
  EVP_PKEY* key = ReadPrivateKeyFile(privateKeyPath);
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

int RegisterIdentifierExtension() {
  if (OBJ_txt2nid(IDENTIFIER_EXTENSION_OID) != NID_undef) return 1;
  return OBJ_create(IDENTIFIER_EXTENSION_OID, IDENTIFIER_EXTENSION_SN, IDENTIFIER_EXTENSION_LN) != NID_undef;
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
  RegisterIdentifierExtension();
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

int GetCertIdentifier(X509* certificate, const char* oid, const char* shortName, const char* longName,
                      char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = '\0';
  if (!certificate) return 0;
  int nid = OBJ_txt2nid(oid);
  if (nid == NID_undef) nid = OBJ_create(oid, shortName, longName);
  if (nid == NID_undef) return 0;
  int at = X509_get_ext_by_NID(certificate, nid, -1);
  if (at < 0) return 0;
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(certificate, at));
  if (!value) return 0;
  const unsigned char* der = ASN1_STRING_get0_data(value);
  ASN1_IA5STRING* text = d2i_ASN1_IA5STRING(nullptr, &der, ASN1_STRING_length(value));
  if (!text) {
    ERR_clear_error();
    return 0;
  }
  int ok = 0;
  size_t length = size_t(ASN1_STRING_length(text));
  const unsigned char* bytes = ASN1_STRING_get0_data(text);
  if (ASN1_STRING_type(text) == V_ASN1_IA5STRING && length < capacity && !memchr(bytes, 0, length)) {
    memcpy(buffer, bytes, length);
    buffer[length] = '\0';
    ok = 1;
  }
  ASN1_IA5STRING_free(text);
  return ok;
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
