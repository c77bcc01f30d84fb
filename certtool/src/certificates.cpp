// Certificate contents, key generation, request signing and loading (see
// certificates.h).
#include "certificates.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "taudit/certid.h"

static_assert(CERT_MAX_KEY_BITS == OPENSSL_RSA_MAX_MODULUS_BITS);

namespace {

// The e-mail address every application request names as its subject's
// alternative name: the tool's own, not the application's.
constexpr char REQUEST_EMAIL[] = "email:tesscert@localhost";

int ReportKeygenProgress(EVP_PKEY_CTX* context) {
  return KeygenProgress(EVP_PKEY_CTX_get_keygen_info(context, 0),
                        EVP_PKEY_CTX_get_keygen_info(context, 1),
                        EVP_PKEY_CTX_get_app_data(context));
}

bool AddSubject(X509_NAME* name, const std::string& commonName) {
  auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  return X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, text("US"), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(commonName.c_str()), -1, -1,
                                    0) == 1;
}

bool SetSerial(X509* certificate, CertSerial serial) {
  ASN1_INTEGER* field = X509_get_serialNumber(certificate);
  if (serial) return ASN1_INTEGER_set(field, *serial) == 1;
  // 159 random bits with the top one set: always positive, always 20 octets,
  // never repeated in practice.
  BignumPtr random(BN_new());
  return random && BN_rand(random.get(), 159, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(random.get(), field) != nullptr;
}

bool SetValidity(X509* certificate, long validity) {
  return X509_gmtime_adj(X509_getm_notBefore(certificate), 0) &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), validity);
}

// The identifier extension holding `name`. Built from the IA5String itself
// rather than from configuration text, so that a name such as "critical,x" or
// "DER:..." is taken as it stands instead of being parsed as directives.
X509ExtensionPtr MakeIdentifierExtension(const std::string& name) {
  int nid = TAuditIDNid();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (nid == NID_undef || !value || name.size() > INT_MAX ||
      !ASN1_STRING_set(value, name.data(), int(name.size()))) {
    ASN1_IA5STRING_free(value);
    return nullptr;
  }
  X509ExtensionPtr extension(X509V3_EXT_i2d(nid, 0, value));
  ASN1_IA5STRING_free(value);
  return extension;
}

// One extension from its text in the configuration syntax, with `context`
// (or none); none when the text cannot be built.
X509ExtensionPtr MakeExtension(X509V3_CTX* context, int nid, const char* text) {
  return X509ExtensionPtr(X509V3_EXT_nconf_nid(nullptr, context, nid, text));
}

// Appends `extension` after removing every extension of the same type that
// the certificate already holds.
bool ReplaceExtension(X509* certificate, X509_EXTENSION* extension) {
  const ASN1_OBJECT* type = X509_EXTENSION_get_object(extension);
  for (int i; (i = X509_get_ext_by_OBJ(certificate, type, -1)) >= 0;)
    X509_EXTENSION_free(X509_delete_ext(certificate, i));
  return X509_add_ext(certificate, extension, -1) == 1;
}

// Asks for a pass phrase only where someone can answer: without a terminal
// on standard input the read fails at once instead of waiting for ever.
int PassPhraseFromTerminal(char* buffer, int size, int writing, void* noTerminal) {
  if (isatty(STDIN_FILENO)) return PEM_def_callback(buffer, size, writing, nullptr);
  *static_cast<bool*>(noTerminal) = true;
  return -1;
}

std::string MemoryText(BIO* memory) {
  char* data = nullptr;
  long length = BIO_get_mem_data(memory, &data);
  return length > 0 ? std::string(data, size_t(length)) : std::string();
}

}  // namespace

bool MakePath(std::string_view base, std::string_view name, std::string* output) {
  output->clear();
  bool hasSeparator = name.find_first_of("/\\") != std::string_view::npos;
  size_t length = hasSeparator ? name.size() : base.size() + 1 + name.size();
  if (length > CERT_MAX_PATH_CHARS) return false;
  if (!hasSeparator) {
    output->append(base);
    output->push_back('/');
  }
  output->append(name);
  return true;
}

int KeygenProgress(int stage, int /*count*/, void* /*argument*/) {
  static constexpr char marks[] = {'.', '+', '*', '\n'};
  fputc(stage >= 0 && stage <= 3 ? marks[stage] : 'B', stderr);
  return 1;
}

EVPKeyPtr GenerateRSAKey(int bits) {
  EVPKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent(BN_new());
  if (!context || !exponent || !BN_set_word(exponent.get(), RSA_F4) ||
      EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0)
    return nullptr;
  EVP_PKEY_CTX_set_cb(context.get(), ReportKeygenProgress);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(context.get(), &key) <= 0) return nullptr;
  return EVPKeyPtr(key);
}

bool MakeCACert(X509Ptr* certificateOut, EVPKeyPtr* keyOut, int bits, CertSerial serial,
                long validity) {
  X509Ptr certificate(X509_new());
  if (!certificate) return false;
  EVPKeyPtr key = GenerateRSAKey(bits);
  if (!key) return false;
  X509* cert = certificate.get();
  if (!X509_set_version(cert, 2) || !SetSerial(cert, serial) || !SetValidity(cert, validity) ||
      !X509_set_pubkey(cert, key.get()) ||
      !AddSubject(X509_get_subject_name(cert), "Brennick Tessal Audit") ||
      !X509_set_issuer_name(cert, X509_get_subject_name(cert)))
    return false;

  X509V3_CTX context;
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509ExtensionPtr extensions[] = {
      MakeExtension(&context, NID_basic_constraints, "critical,CA:TRUE"),
      MakeExtension(&context, NID_key_usage, "critical,keyCertSign,cRLSign,keyEncipherment"),
      MakeExtension(&context, NID_subject_key_identifier, "hash"),
  };
  for (X509ExtensionPtr& extension : extensions)
    if (extension && !X509_add_ext(cert, extension.get(), -1)) return false;
  // The authority key identifier names the CA's own key (built once the
  // subject key identifier is in place): a verifier holding several CAs of
  // this tool, all with one subject name, then matches each CA to itself
  // instead of to the first one of that name.
  X509ExtensionPtr authorityKeyId =
      MakeExtension(&context, NID_authority_key_identifier, "keyid:always");
  X509ExtensionPtr identifier = MakeIdentifierExtension("TAudit");
  for (X509ExtensionPtr* extension : {&authorityKeyId, &identifier})
    if (*extension && !X509_add_ext(cert, extension->get(), -1)) return false;

  if (X509_sign(cert, key.get(), EVP_sha256()) <= 0) return false;
  *certificateOut = std::move(certificate);
  *keyOut = std::move(key);
  return true;
}

bool MakeAppRequest(X509ReqPtr* requestOut, EVPKeyPtr* keyOut, int bits,
                    const std::string& appName) {
  X509ReqPtr request(X509_REQ_new());
  if (!request) return false;
  EVPKeyPtr key = GenerateRSAKey(bits);
  if (!key) return false;
  X509_REQ* req = request.get();
  if (!X509_REQ_set_pubkey(req, key.get()) || !AddSubject(X509_REQ_get_subject_name(req), appName))
    return false;

  X509ExtensionListPtr list(sk_X509_EXTENSION_new_null());
  if (!list) return false;
  X509ExtensionPtr extensions[] = {
      MakeExtension(nullptr, NID_key_usage, "critical,digitalSignature,keyEncipherment"),
      MakeExtension(nullptr, NID_subject_alt_name, REQUEST_EMAIL),
      MakeExtension(nullptr, NID_netscape_cert_type, "client,email"),
      MakeIdentifierExtension(appName),
  };
  for (X509ExtensionPtr& extension : extensions) {
    if (!extension) {
      ERR_print_errors_fp(stdout);
      continue;
    }
    if (!sk_X509_EXTENSION_push(list.get(), extension.get())) return false;
    extension.release();  // the list owns it now
  }
  if (!X509_REQ_add_extensions(req, list.get())) return false;
  list.reset();

  if (X509_REQ_sign(req, key.get(), EVP_sha256()) <= 0) return false;
  *requestOut = std::move(request);
  *keyOut = std::move(key);
  return true;
}

bool SignAppRequest(X509_REQ* request, X509Ptr* certificateOut, X509* caCert, EVP_PKEY* caKey,
                    CertSerial serial, long validity) {
  EVPKeyPtr publicKey(X509_REQ_get_pubkey(request));
  if (!publicKey) {
    fputs("Could not unpack public key\n", stdout);
    return false;
  }
  int verdict = X509_REQ_verify(request, publicKey.get());
  if (verdict < 0) {
    fputs("Signature verification problems\n", stdout);
    return false;
  }
  if (verdict == 0) {
    fputs("Signature does not match\n", stdout);
    return false;
  }
  // A key that is not the CA certificate's would sign a certificate that no
  // verifier accepts; refuse it before issuing anything.
  if (X509_check_private_key(caCert, caKey) != 1) {
    fputs("CA private key does not match CA certificate\n", stdout);
    return false;
  }

  X509Ptr certificate(X509_new());
  if (!certificate) return false;
  X509* cert = certificate.get();
  if (!X509_set_version(cert, 2) || !X509_set_issuer_name(cert, X509_get_subject_name(caCert)) ||
      !SetSerial(cert, serial) || !SetValidity(cert, validity) ||
      !X509_set_subject_name(cert, X509_REQ_get_subject_name(request)) ||
      !X509_set_pubkey(cert, publicKey.get()))
    return false;

  X509ExtensionListPtr requested(X509_REQ_get_extensions(request));
  for (int i = 0; requested && i < sk_X509_EXTENSION_num(requested.get()); ++i)
    if (!ReplaceExtension(cert, sk_X509_EXTENSION_value(requested.get(), i))) break;

  // The CA's key identifier lets a verifier that holds several CA certificates
  // of the same subject name (every CA of this tool has the same one) pick the
  // one that signed.
  X509V3_CTX context;
  X509V3_set_ctx(&context, caCert, cert, nullptr, nullptr, 0);
  X509ExtensionPtr authorityKeyId = MakeExtension(&context, NID_authority_key_identifier, "keyid");
  if (authorityKeyId && !ReplaceExtension(cert, authorityKeyId.get())) return false;

  if (X509_sign(cert, caKey, EVP_sha256()) <= 0) return false;
  *certificateOut = std::move(certificate);
  return true;
}

FilePtr OpenInputFile(const std::string& path, InputProblem* problem) {
  InputProblem ignored;
  if (!problem) problem = &ignored;
  *problem = InputProblem::None;
  // Without blocking: a FIFO or a device must not keep the tool waiting.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *problem = errno == ENOENT ? InputProblem::Missing : InputProblem::Unreadable;
    return nullptr;
  }
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *problem = InputProblem::NotRegular;
    close(fd);
    return nullptr;
  }
  FilePtr file(fdopen(fd, "rb"));
  if (!file) {
    *problem = InputProblem::Unreadable;
    close(fd);
  }
  return file;
}

X509Ptr LoadCertificates(X509_STORE* store, const std::string& path) {
  FilePtr file = OpenInputFile(path, nullptr);
  if (!file) return nullptr;
  if (!store) return X509Ptr(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  X509Ptr first;
  int added = 0;
  while (X509* read = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
    X509Ptr certificate(read);
    if (X509_STORE_add_cert(store, read)) ++added;
    if (!first) first = std::move(certificate);
  }
  // Reading stops at the end of the file with an error in the queue.
  if (added > 0) ERR_clear_error();
  return first;
}

X509Ptr LoadCertificates(X509_STORE* store, std::span<const char> text) {
  if (text.size() > INT_MAX) return nullptr;
  BIOPtr memory(BIO_new_mem_buf(text.data(), int(text.size())));
  if (!memory) return nullptr;
  X509Ptr certificate(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr));
  if (certificate && store) X509_STORE_add_cert(store, certificate.get());
  return certificate;
}

EVPKeyPtr LoadPrivateKey(const std::string& path, bool* noTerminal) {
  bool ignored = false;
  if (!noTerminal) noTerminal = &ignored;
  *noTerminal = false;
  FilePtr file = OpenInputFile(path, nullptr);
  if (!file) return nullptr;
  return EVPKeyPtr(PEM_read_PrivateKey(file.get(), nullptr, PassPhraseFromTerminal, noTerminal));
}

std::string CertificatePem(X509* certificate) {
  BIOPtr memory(BIO_new(BIO_s_mem()));
  if (!memory || !PEM_write_bio_X509(memory.get(), certificate)) return {};
  return MemoryText(memory.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BIOPtr memory(BIO_new(BIO_s_mem()));
  if (!memory || !PEM_write_bio_PrivateKey_traditional(memory.get(), key, nullptr, nullptr, 0,
                                                       nullptr, nullptr))
    return {};
  return MemoryText(memory.get());
}
