// The server identity (certificate and private key) and the TLS side of the
// client protocol: the server context, the client-certificate verdict and
// the identifier extension that names a client's logging application.
//
// The identity is loaded and the context built by the main thread during
// start-up; afterwards both are read-only and shared by every connection.
//
// The default pair, used when the logging-server object names no certificate
// and key, is the installation's own CA pair in TAUDIT_CERT_DIR (cacert.pem,
// capkey.pem; taudit/certid.h), made for each installation.
#pragma once

#include <stddef.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// Releases the identity and the context (shutdown, tests).
void ReleaseServerTLS();
