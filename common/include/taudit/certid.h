// Certificate identities shared by the programs that issue and check them.
//
// A logging application proves who it is with a client certificate whose
// private extension TAuditID names it. tesscert writes that extension and
// tessald's TLS login reads it back, so both register it here, once per
// process, and read it with the same function.
//
// Each installation makes its own default pairs (scripts/make-default-certs):
// the logging server's CA certificate and key, and the instrumentation's client
// certificate and key issued by it. No program carries a certificate or a key;
// they are read from the certificate directory at run time.
//
// Setting:
//   TAUDIT_CERT_DIR  directory of the installation's default certificate pairs
//                    (default /etc/opt/brennick/taudit/); empty means the default.
#pragma once

#include <openssl/types.h>
#include <stddef.h>

#include <string>
#include <string_view>

// The identifier extension: not critical, its value a DER IA5String with the
// logging application's name ("TAudit" in a CA certificate).
inline constexpr char TAUDIT_ID_OID[] = "2.16.840.1.417302.1.347.10.1";
inline constexpr char TAUDIT_ID_SHORT_NAME[] = "TAuditID";
inline constexpr char TAUDIT_ID_LONG_NAME[] = "Tessal Audit Identifier";

// The NID of the identifier extension. The first call registers the object and
// makes the extension an alias of the Netscape comment, so that its value is
// built from plain text as a comment is; every later call, from any thread,
// returns the same NID. NID_undef (0) when the library refused the object.
int TAuditIDNid();

// Reads the extension `oid` (registered under `shortName` and `longName` when
// the library does not know it yet) from `certificate` into `buffer`: the
// IA5String's text cut to capacity - 1 characters and NUL-terminated. 1 on
// success; 0, with an empty buffer when there is one, when the buffer is absent
// or has no room, the certificate has no such extension, or the value is not a
// well-formed IA5String. A value with a NUL byte inside is refused as well: the
// text cut at that NUL would name another application than the one signed.
int GetCertIdentifier(const X509* certificate, const char* oid, const char* shortName,
                      const char* longName, char* buffer, size_t capacity);

// File names of the default pairs inside the certificate directory.
inline constexpr char TAUDIT_DEFAULT_CA_CERT[] = "cacert.pem";       // logging server
inline constexpr char TAUDIT_DEFAULT_CA_KEY[] = "capkey.pem";
inline constexpr char TAUDIT_DEFAULT_CLIENT_CERT[] = "quilcert.pem";  // instrumentation, "QuilInst"
inline constexpr char TAUDIT_DEFAULT_CLIENT_KEY[] = "quilpkey.pem";

// TAUDIT_CERT_DIR, or its default when unset or empty.
std::string TAuditCertDir();
// `fileName` inside TAuditCertDir().
std::string TAuditDefaultCertPath(std::string_view fileName);
