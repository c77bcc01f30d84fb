// What tesscert puts into its certificates: the logging server's self-signed
// CA certificate, an application's certificate request and the application
// certificate the CA issues for it, each with the identifier extension
// (taudit/certid.h) that tessald's TLS login reads; plus the loaders the
// command line uses. Nothing here touches the final files (pemfiles.h does).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sslptr.h"

// Longest path the tool handles, in characters.
inline constexpr size_t CERT_MAX_PATH_CHARS = 4095;
// Longest application name: the identifier and the subject's common name.
inline constexpr size_t CERT_MAX_APP_NAME_CHARS = 63;

// Key length when no -bits: is given. Keys much shorter than this, and MD5
// signatures, are refused by the TLS library at its default security level.
inline constexpr int CERT_DEFAULT_KEY_BITS = 2048;
// Longest key the library will use (it would spend hours making a longer one
// and then refuse it). Too short a key is refused by the key generation.
inline constexpr int CERT_MAX_KEY_BITS = 16384;

// A serial number given on the command line; without one every certificate
// gets a fresh random serial, so that issuer and serial stay unique.
using CertSerial = std::optional<int32_t>;

// `name` itself when it contains '/' or '\', else `base` + "/" + `name`.
// False (and an empty output) when the result would exceed
// CERT_MAX_PATH_CHARS.
bool MakePath(std::string_view base, std::string_view name, std::string* output);

// Key-generation progress: one character on standard error per report, '.'
// for stage 0, '+' for 1, '*' for 2, a newline for 3 and 'B' for any other.
// Always 1 (go on).
int KeygenProgress(int stage, int count, void* argument);

// A new RSA key (public exponent 65537) of `bits` bits, with KeygenProgress
// reporting; none when the library refuses the length.
EVPKeyPtr GenerateRSAKey(int bits);

// The self-signed CA certificate (subject and issuer C=US, CN=Brennick Tessal
// Audit) and its new key. Extensions, in this order: basicConstraints,
// keyUsage, subjectKeyIdentifier, authorityKeyIdentifier (its own key), the
// identifier "TAudit". `validity` in
// seconds from now. False, with nothing handed out, on any failure.
bool MakeCACert(X509Ptr* certificate, EVPKeyPtr* key, int bits, CertSerial serial,
                long validity);

// An application's request (C=US, CN=`appName`) and its new key. Requested
// extensions, in this order: keyUsage, subjectAltName, nsCertType, the
// identifier `appName`. False on failure.
bool MakeAppRequest(X509ReqPtr* request, EVPKeyPtr* key, int bits, const std::string& appName);

// Checks the request's self-signature and issues its certificate under the
// CA: the request's subject, key and extensions in their order, then the CA's
// authority key identifier. Refusals print their reason on standard output.
// False on failure (nothing handed out).
bool SignAppRequest(X509_REQ* request, X509Ptr* certificate, X509* caCert, EVP_PKEY* caKey,
                    CertSerial serial, long validity);

struct FileClose {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Why an input file could not be opened.
enum class InputProblem { None, Missing, Unreadable, NotRegular };

// `path` opened for reading without waiting: none (and the reason) when it
// cannot be opened or is not a regular file (a FIFO, a device, a folder).
FilePtr OpenInputFile(const std::string& path, InputProblem* problem);

// Certificates from a PEM file. With a store, every certificate of the file is
// added to it; the first one is also given back. Without, the first one is
// read and given back. None when the file cannot be opened or holds none.
X509Ptr LoadCertificates(X509_STORE* store, const std::string& path);
// One PEM certificate from text in memory, added to the store when one is
// given, and given back.
X509Ptr LoadCertificates(X509_STORE* store, std::span<const char> text);

// The PEM private key in `path`; none when unreadable. An encrypted key is
// read with a pass phrase asked on the terminal; without a terminal on
// standard input it gives none at once and sets *noTerminal.
EVPKeyPtr LoadPrivateKey(const std::string& path, bool* noTerminal = nullptr);

// PEM texts: the certificate, and the key as an unencrypted traditional
// ("RSA PRIVATE KEY") PEM key. Empty on failure.
std::string CertificatePem(X509* certificate);
std::string PrivateKeyPem(EVP_PKEY* key);
