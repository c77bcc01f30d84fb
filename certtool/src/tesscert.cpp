// tesscert: the logging server's small certificate authority. It makes the
// CA certificate and key that tessald uses as its identity, issues application
// certificates that carry the application's name for the TLS login, and tells
// whether a certificate is trusted.
//
// Exit statuses: 0 after success, a trusted verdict or the usage asked for;
// 1 for a certificate that is not trusted; 2 for an invalid argument; 255 for
// every failure. Everything is printed on standard output except the key
// generation's progress characters, which go to standard error.
#include <openssl/err.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "certificates.h"
#include "pendingfile.h"
#include "taudit/certid.h"
#include "taudit/osl.h"

namespace {

constexpr int EXIT_OK = 0;  // success, a trusted verdict, the usage asked for
constexpr int EXIT_UNTRUSTED = 1;
constexpr int EXIT_INVALID_ARGUMENT = 2;
constexpr int EXIT_FAILED = 255;

constexpr long SECONDS_PER_DAY = 86400;
// The longest validity whose seconds fit a signed 32-bit number.
constexpr int32_t MAX_VALID_DAYS = 24855;

// A file setting: the name as given and the path it resolves to.
struct FileSetting {
  std::string name;
  const char* argument = nullptr;  // the argument that set it; none for the default
  std::string path;
};

struct Settings {
  bool selfSigned = false;
  bool verify = false;
  bool force = false;
  bool usage = false;
  std::string base = "/";
  FileSetting caCert{"/cacert.pem", nullptr, {}};
  FileSetting caKey{"/capkey.pem", nullptr, {}};
  FileSetting appCert{"/appcert.pem", nullptr, {}};
  FileSetting appKey{"/apppkey.pem", nullptr, {}};
  int bits = CERT_DEFAULT_KEY_BITS;
  CertSerial serial;
  long validity = 3650 * SECONDS_PER_DAY;
  std::string appName = "unknown";
  const char* invalid = nullptr;  // the last argument not understood
};

const char* OptionValue(const char* argument, const char* prefix) {
  size_t length = strlen(prefix);
  return strncasecmp(argument, prefix, length) == 0 ? argument + length : nullptr;
}

// The name goes into a DER IA5String and a printable subject name: printable
// ASCII only.
bool IsValidAppName(std::string_view name) {
  if (name.empty() || name.size() > CERT_MAX_APP_NAME_CHARS) return false;
  for (char c : name)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void ReadArguments(int argc, char** argv, Settings* s) {
  static const struct {
    const char* prefix;
    FileSetting Settings::*file;
  } files[] = {
      {"-cert:", &Settings::caCert},       {"-pkey:", &Settings::caKey},
      {"-appcert:", &Settings::appCert},   {"-out:", &Settings::appCert},
      {"-apppkey:", &Settings::appKey},
  };
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    const char* value = nullptr;
    bool valid = true;
    if (strcasecmp(argument, "-ss") == 0) {
      s->selfSigned = true;
    } else if (strcasecmp(argument, "-v") == 0) {
      s->verify = true;
    } else if (strcasecmp(argument, "-f") == 0) {
      s->force = true;
    } else if (strcasecmp(argument, "-?") == 0 || strcasecmp(argument, "-h") == 0) {
      s->usage = true;
    } else if ((value = OptionValue(argument, "-bits:"))) {
      int32_t bits = OSLAtoI32(value);
      valid = bits <= CERT_MAX_KEY_BITS;
      if (valid) s->bits = bits;
    } else if ((value = OptionValue(argument, "-serial:"))) {
      // A certificate's serial number must be positive.
      int32_t serial = OSLAtoI32(value);
      valid = serial > 0;
      if (valid) s->serial = serial;
    } else if ((value = OptionValue(argument, "-valid:"))) {
      int32_t days = OSLAtoI32(value);
      valid = days >= 0 && days <= MAX_VALID_DAYS;
      if (valid) s->validity = days * SECONDS_PER_DAY;
    } else if ((value = OptionValue(argument, "-app:"))) {
      valid = IsValidAppName(value);
      if (valid) s->appName = value;
    } else if ((value = OptionValue(argument, "-base:"))) {
      valid = strlen(value) <= CERT_MAX_PATH_CHARS;
      if (valid) s->base = value;
    } else {
      valid = false;
      for (const auto& file : files) {
        if (!(value = OptionValue(argument, file.prefix))) continue;
        valid = strlen(value) <= CERT_MAX_PATH_CHARS;
        if (valid) (s->*file.file) = FileSetting{value, argument, {}};
        break;
      }
    }
    if (!valid) s->invalid = argument;
  }
  // Names are joined to the base directory only now, since -base: may come
  // after them; a joined path that is too long makes its name invalid.
  for (FileSetting* file : {&s->caCert, &s->caKey, &s->appCert, &s->appKey})
    if (!MakePath(s->base, file->name, &file->path)) s->invalid = file->argument;
}

void PrintUsage(const char* program, const Settings& s) {
  printf("\rUsage:\n");
  printf("%s [-cert:<path>] [-pkey:<path>] [-f] [-base:<dir>] [-bits:<n>] [-serial:<n>] "
         "[-valid:<d>] <-ss | -appcert:<path> -apppkey:<path> -app:<name>>\n",
         program);
  printf("-base:<dir>     Set base dir for other filenames (default:%s)\n", s.base.c_str());
  printf("-cert:<path>    Filename for CA certificate (default:%s)\n", s.caCert.name.c_str());
  printf("-pkey:<path>    Filename for CA private key (default:%s)\n", s.caKey.name.c_str());
  printf("-f              Force overwrite of CA cert & key if they already exist\n");
  printf("-ss             Generate Self-Signed CA certificate & key\n");
  printf("-bits:<n>       Specifies the number of bits for the key (default:%d)\n", s.bits);
  printf("-serial:<n>     Specifies the serial number of the certificate\n");
  printf("-valid:<n>      Specifies the validity in days (default:%d)\n",
         int(s.validity / SECONDS_PER_DAY));
  printf("-app:<name>     Specifies the AppName for the certificate\n");
  printf("-appcert:<path> Filename for the signed certificate (default:%s)\n",
         s.appCert.name.c_str());
  printf("-apppkey:<path> Filename for the signed key (default:%s)\n", s.appKey.name.c_str());
  printf("-v              Verify if cert is trusted\n");
}

// The CA certificate's message has a full stop, the other files' have none.
constexpr char CA_CERT_EXISTS[] = "\rFile %s exists; try -f to force overwrite.\n";
constexpr char FILE_EXISTS[] = "\rFile %s exists; try -f to force overwrite\n";

// Prepares the replacement of `path` and reports why it cannot be made: an
// existing file is kept unless -f is given, one the user may not write cannot
// be opened for writing.
bool PrepareFile(PendingFile* file, const std::string& path, mode_t mode, bool force,
                 const char* existsFormat) {
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) != 0) {
      printf("\rCould not open %s for writing.\n", path.c_str());
      return false;
    }
    if (!force) {
      printf(existsFormat, path.c_str());
      return false;
    }
  }
  if (!file->Create(path, mode)) {
    printf("\rCould not open %s for writing.\n", path.c_str());
    return false;
  }
  return true;
}

bool WriteFile(PendingFile* file, const std::string& text) {
  if (!text.empty() && file->Write(text)) return true;
  printf("\rCould not write %s.\n", file->Path().c_str());
  return false;
}

// Puts the new pair in place, the key first (a certificate never names a key
// that is not there yet), and both or neither: a failed rename of either
// leaves the old pair.
bool CommitFiles(PendingFile* key, PendingFile* certificate) {
  if (PendingFile* failed = CommitPair(key, certificate)) {
    printf("\rCould not write %s.\n", failed->Path().c_str());
    return false;
  }
  return true;
}

// A mode's files that must all be different: the outputs, and the inputs
// that an output must not replace. Refuses the first pair that names one
// file, before anything is read or made.
bool DistinctFiles(std::initializer_list<const FileSetting*> outputs,
                   std::initializer_list<const FileSetting*> inputs) {
  std::vector<const FileSetting*> seen;
  for (const FileSetting* output : outputs) {
    for (const FileSetting* other : seen) {
      if (SameFile(output->path, other->path)) {
        printf("\r%s and %s name the same file.\n", other->path.c_str(), output->path.c_str());
        return false;
      }
    }
    seen.push_back(output);
  }
  for (const FileSetting* input : inputs) {
    for (const FileSetting* output : outputs) {
      if (SameFile(output->path, input->path)) {
        printf("\r%s and %s name the same file.\n", input->path.c_str(), output->path.c_str());
        return false;
      }
    }
  }
  return true;
}

int MakeCAMode(const Settings& s) {
  printf("Creating self-signed server certificate\n");
  PendingFile certFile, keyFile;
  if (!PrepareFile(&certFile, s.caCert.path, 0644, s.force, CA_CERT_EXISTS) ||
      !PrepareFile(&keyFile, s.caKey.path, 0600, s.force, FILE_EXISTS))
    return EXIT_FAILED;
  X509Ptr certificate;
  EVPKeyPtr key;
  if (!MakeCACert(&certificate, &key, s.bits, s.serial, s.validity)) {
    printf("CA Certificate creation failed\n");
    return EXIT_FAILED;
  }
  if (!WriteFile(&keyFile, PrivateKeyPem(key.get())) ||
      !WriteFile(&certFile, CertificatePem(certificate.get())) ||
      !CommitFiles(&keyFile, &certFile))
    return EXIT_FAILED;
  return EXIT_OK;
}

int AppCertMode(const Settings& s) {
  X509Ptr caCert = LoadCertificates(nullptr, s.caCert.path);
  if (!caCert) {
    printf("\rCould not read CA certificate from %s", s.caCert.path.c_str());
    return EXIT_FAILED;
  }
  bool noTerminal = false;
  EVPKeyPtr caKey = LoadPrivateKey(s.caKey.path, &noTerminal);
  if (!caKey && noTerminal) {
    printf("\rThe CA private key %s is encrypted and there is no terminal to ask for its pass "
           "phrase.\n",
           s.caKey.path.c_str());
    return EXIT_FAILED;
  }
  if (!caKey) {
    printf("\rCould not read CA private key from %s", s.caKey.path.c_str());
    return EXIT_FAILED;
  }
  PendingFile keyFile, certFile;
  if (!PrepareFile(&keyFile, s.appKey.path, 0600, s.force, FILE_EXISTS)) return EXIT_FAILED;
  printf("\rCreating CSR\n");
  X509ReqPtr request;
  EVPKeyPtr key;
  if (!MakeAppRequest(&request, &key, s.bits, s.appName)) {
    printf("CSR creation failed\n");
    return EXIT_FAILED;
  }
  printf("\rStoring private key\n");
  if (!WriteFile(&keyFile, PrivateKeyPem(key.get()))) return EXIT_FAILED;
  if (!PrepareFile(&certFile, s.appCert.path, 0644, s.force, FILE_EXISTS)) return EXIT_FAILED;
  printf("\rSigning CSR\n");
  X509Ptr certificate;
  if (!SignAppRequest(request.get(), &certificate, caCert.get(), caKey.get(), s.serial,
                      s.validity) ||
      !WriteFile(&certFile, CertificatePem(certificate.get())) ||
      !CommitFiles(&keyFile, &certFile))
    return EXIT_FAILED;
  return EXIT_OK;
}

// The subject line of VerifyCallback with a newline and a tab before every
// '/', cut to fit `capacity` bytes with its NUL.
void ExpandSubjectLine(const char* line, char* output, size_t capacity) {
  size_t used = 0;
  for (; *line; ++line) {
    size_t need = *line == '/' ? 3 : 1;
    if (used + need >= capacity) break;
    if (*line == '/') {
      output[used++] = '\n';
      output[used++] = '\t';
    }
    output[used++] = *line;
  }
  output[used] = '\0';
}

// Reports every failed check of the chain with the certificate it concerns.
// The library's verdict stands: no failure is tolerated.
int VerifyCallback(int ok, X509_STORE_CTX* context) {
  if (ok) return ok;
  int error = X509_STORE_CTX_get_error(context);
  printf("Error %d at depth %d:%s\n", error, X509_STORE_CTX_get_error_depth(context),
         X509_verify_cert_error_string(error));
  char line[512];
  char details[512];
  X509* current = X509_STORE_CTX_get_current_cert(context);
  X509_NAME_oneline(current ? X509_get_subject_name(current) : nullptr, line, sizeof line);
  ExpandSubjectLine(line, details, sizeof details);
  printf("Certificate details: %s\n", details);
  return ok;
}

// An input that is there but is no regular file (a FIFO, a device, a
// folder) is refused rather than read; false after saying so.
bool ReadableInput(const std::string& path) {
  InputProblem problem;
  OpenInputFile(path, &problem);
  if (problem != InputProblem::NotRegular) return true;
  printf("\rCould not read %s: not a regular file.\n", path.c_str());
  return false;
}

int VerifyMode(const Settings& s) {
  if (!ReadableInput(s.caCert.path) || !ReadableInput(s.appCert.path)) return EXIT_FAILED;
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    printf("X509_STORE_new failed\n");
    return EXIT_FAILED;
  }
  X509_STORE_set_verify_cb(store.get(), VerifyCallback);
  // The installation's own CA is trusted besides the given CA file.
  LoadCertificates(store.get(), TAuditDefaultCertPath(TAUDIT_DEFAULT_CA_CERT));
  LoadCertificates(store.get(), s.caCert.path);
  X509Ptr certificate = LoadCertificates(nullptr, s.appCert.path);

  X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context) {
    printf("X509_STORE_CTX_new failed\n");
    return EXIT_FAILED;
  }
  X509_STORE_set_flags(store.get(), 0);
  if (!X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr)) {
    printf("X509_STORE_CTX_init failed\n");
    return EXIT_FAILED;
  }
  if (X509_verify_cert(context.get()) == 1) {
    printf("\r\nThe provided certificate is authentic and trusted!\n");
    char name[4096];
    GetCertIdentifier(certificate.get(), TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME,
                      TAUDIT_ID_LONG_NAME, name, sizeof name);
    printf("Logging application name: %s\n", name);
    return EXIT_OK;
  }
  printf("\r\nThe provided certificate is not trusted!\n");
  ERR_print_errors_fp(stdout);
  return EXIT_UNTRUSTED;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  ReadArguments(argc, argv, &settings);
  if (argc < 2 || settings.usage || settings.invalid) {
    if (settings.invalid) printf("\r\nInvalid argument: %s\n\n", settings.invalid);
    PrintUsage(argv[0], settings);
    return settings.invalid ? EXIT_INVALID_ARGUMENT : EXIT_OK;
  }
  const Settings& s = settings;
  if (s.selfSigned) {
    if (!DistinctFiles({&s.caCert, &s.caKey}, {})) return EXIT_INVALID_ARGUMENT;
    return MakeCAMode(s);
  }
  if (s.verify) return VerifyMode(s);
  if (!DistinctFiles({&s.appKey, &s.appCert}, {&s.caCert, &s.caKey})) return EXIT_INVALID_ARGUMENT;
  return AppCertMode(s);
}
