// The server identity (certificate and private key) and the TLS side of the
// client protocol: the server context, the client-certificate verdict and
// the identifier extension that names a client's logging application.
//
// The identity is loaded and the context built by the main thread during
// start-up; afterwards both are read-only and shared by every connection.
//
// Settings (the default pair, used when the logging-server object names no
// certificate and key; generated for each installation):
//   TAUDIT_DEFAULT_CERT  default /etc/opt/brennick/taudit/cacert.pem
//   TAUDIT_DEFAULT_KEY   default /etc/opt/brennick/taudit/capkey.pem
#pragma once

#include <stddef.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

// The identifier extension: a logging application's name as an IA5String.
constexpr const char* IDENTIFIER_EXTENSION_OID = "2.16.840.1.417302.1.347.10.1";
constexpr const char* IDENTIFIER_EXTENSION_SN = "TAuditID";
constexpr const char* IDENTIFIER_EXTENSION_LN = "Tessal Audit Identifier";

extern X509* ServerCertificate;     // the server identity, for the whole run
extern EVP_PKEY* ServerPrivateKey;
extern SSL_CTX* ServerTLSContext;   // NULL: TLS is off and TLS logins are refused

// Start-up step 6: the configured pair when both paths are set (message 27),
// else the default pair (message 28). Returns 1, or 0 after message 26 when a
// file cannot be read. Hands the key to the server-made events' signing.
int LoadServerIdentity(const char* certificatePath, const char* privateKeyPath);

// Start-up step 15: the server context (TLS 1.2 or newer, the library's
// default security level), with the identity installed and the client
// certificate required and verified against exactly the server certificate.
// A failure prints 39, 38, 37 or 36, releases the context and leaves TLS off.
// Returns 1 when TLS is on.
int SetupServerTLS();

// The TLS verification step for client certificates: the library's verdict
// stands (a failing verdict is never turned into a pass); on top of it, the
// chain must be the certificate alone or the certificate and the server
// certificate that issued it.
extern "C" int VerifyClientIssuer(int verdict, X509_STORE_CTX* context);

// Registers the identifier extension's object identifier under its two names
// (once; start-up calls it before any connection thread runs).
int RegisterIdentifierExtension();

// The identifier extension's text into `buffer`. Returns 1; 0 with an empty
// buffer when the buffer is absent, the certificate has no such extension,
// its value is not an IA5String, holds a NUL, or does not fit `capacity` - 1
// characters (a name that does not fit is refused, not cut).
int GetCertIdentifier(X509* certificate, const char* oid, const char* shortName, const char* longName,
                      char* buffer, size_t capacity);

// Releases the identity and the context (shutdown, tests).
void ReleaseServerTLS();
