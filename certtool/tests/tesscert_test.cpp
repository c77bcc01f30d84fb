// tesscert as its users run it: each test runs the program in a directory of
// its own and checks the files with the openssl command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

constexpr char OID_LINE[] = "2.16.840.1.417302.1.347.10.1:";

// The first of `items` missing from `text` or standing before the item ahead
// of it; empty when all stand in order.
std::string FirstOutOfOrder(const std::string& text, const std::vector<std::string>& items) {
  size_t at = 0;
  for (const std::string& item : items) {
    size_t found = text.find(item, at);
    if (found == std::string::npos) return item;
    at = found + item.size();
  }
  return "";
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  size_t last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The line after `header` in `text`, trimmed.
std::string LineAfter(const std::string& text, const std::string& header) {
  size_t at = text.find(header);
  if (at == std::string::npos) return "(no " + header + ")";
  size_t start = text.find('\n', at) + 1;
  return Trim(text.substr(start, text.find('\n', start) - start));
}

std::string CertText(const std::string& path) {
  return RunProgram({"openssl", "x509", "-in", path, "-noout", "-text"}).out;
}

std::string Serial(const std::string& path) {
  return Trim(RunProgram({"openssl", "x509", "-in", path, "-noout", "-serial"}).out);
}

bool KeyMatchesCert(const std::string& key, const std::string& cert) {
  std::string a = RunProgram({"openssl", "rsa", "-in", key, "-noout", "-modulus"}).out;
  std::string b = RunProgram({"openssl", "x509", "-in", cert, "-noout", "-modulus"}).out;
  return !a.empty() && a == b;
}

// The identifier extension's value as the ASN.1 parser of the openssl command
// line decodes it: "IA5STRING:<text>" for a well-formed one.
std::string IdentifierValue(const std::string& pem) {
  std::string parsed = RunProgram({"openssl", "asn1parse", "-in", pem}).out;
  size_t oid = parsed.find(":2.16.840.1.417302.1.347.10.1");
  if (oid == std::string::npos) return "(no extension)";
  size_t start = parsed.find('\n', oid) + 1;
  std::string line = parsed.substr(start, parsed.find('\n', start) - start);
  if (line.find("OCTET STRING") == std::string::npos) return "(no value: " + line + ")";
  std::string offset = std::to_string(strtol(line.c_str(), nullptr, 10));
  std::string inner = RunProgram({"openssl", "asn1parse", "-in", pem, "-strparse", offset}).out;
  size_t prim = inner.find("prim:");
  if (prim == std::string::npos) return "(undecoded: " + inner + ")";
  std::string value;
  for (char c : inner.substr(prim + 5))
    if (c != ' ' && c != '\n') value += c;
  return value;
}

bool OnlyProgressCharacters(const std::string& text) {
  return !text.empty() && text.find_first_not_of(".+*\nB") == std::string::npos;
}

class TessCert : public testing::Test {
 protected:
  TempDir dir;
  // The installation's certificate directory (TAUDIT_CERT_DIR) for the runs;
  // empty unless a test puts a CA there.
  std::string defaults = dir / "defaults";

  RunResult Tool(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), BinaryPath("tesscert"));
    options.environment.emplace_back("TAUDIT_CERT_DIR", defaults);
    if (options.directory.empty()) options.directory = dir.Path();
    return RunProgram(args, options);
  }

  std::string CertOf(const std::string& name) { return dir / (name + ".pem"); }
  std::string KeyOf(const std::string& name) { return dir / (name + "-key.pem"); }

  // A CA in <name>.pem and <name>-key.pem.
  void MakeCA(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-ss", "-bits:1024", "-cert:" + CertOf(name),
                                  "-pkey:" + KeyOf(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult made = Tool(args);
    ASSERT_EQ(made.status, 0) << made.out;
  }

  std::vector<std::string> IssueArgs(const std::string& ca, const std::string& app,
                                     const std::string& appName = "QuilInst") {
    return {"-bits:1024",           "-cert:" + CertOf(ca),    "-pkey:" + KeyOf(ca),
            "-app:" + appName,      "-appcert:" + CertOf(app), "-apppkey:" + KeyOf(app)};
  }

  // <app>.pem and <app>-key.pem issued by the CA <ca>.
  void Issue(const std::string& ca, const std::string& app, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = IssueArgs(ca, app);
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult issued = Tool(args);
    ASSERT_EQ(issued.status, 0) << issued.out;
  }

  RunResult Verify(const std::string& caFile, const std::string& appFile) {
    return Tool({"-v", "-cert:" + caFile, "-appcert:" + appFile});
  }
};

// ---- command line

struct UsageCase {
  std::vector<std::string> args;
  int status;
  const char* invalid;  // the argument the usage names as invalid, or nullptr
  std::string base = "/", cert = "/cacert.pem", key = "/capkey.pem";
  int bits = 2048, days = 3650;
  std::string appCert = "/appcert.pem", appKey = "/apppkey.pem";
};

std::string UsageText(const std::string& program, const UsageCase& c) {
  return "\rUsage:\n" + program +
         " [-cert:<path>] [-pkey:<path>] [-f] [-base:<dir>] [-bits:<n>] [-serial:<n>] "
         "[-valid:<d>] <-ss | -appcert:<path> -apppkey:<path> -app:<name>>\n"
         "-base:<dir>     Set base dir for other filenames (default:" +
         c.base +
         ")\n"
         "-cert:<path>    Filename for CA certificate (default:" +
         c.cert +
         ")\n"
         "-pkey:<path>    Filename for CA private key (default:" +
         c.key +
         ")\n"
         "-f              Force overwrite of CA cert & key if they already exist\n"
         "-ss             Generate Self-Signed CA certificate & key\n"
         "-bits:<n>       Specifies the number of bits for the key (default:" +
         std::to_string(c.bits) +
         ")\n"
         "-serial:<n>     Specifies the serial number of the certificate\n"
         "-valid:<n>      Specifies the validity in days (default:" +
         std::to_string(c.days) +
         ")\n"
         "-app:<name>     Specifies the AppName for the certificate\n"
         "-appcert:<path> Filename for the signed certificate (default:" +
         c.appCert +
         ")\n"
         "-apppkey:<path> Filename for the signed key (default:" +
         c.appKey +
         ")\n"
         "-v              Verify if cert is trusted\n";
}

TEST_F(TessCert, UsageShowsTheSettingsInForceAndRefusesBadArguments) {
  const std::string longName(4096, 'n');
  const std::string longBase = "/" + std::string(4000, 'b');
  const std::string joinedName(100, 'j');
  UsageCase cases[] = {
      {{}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"-?"}, 0, nullptr},
      {{"-bits:1024", "-h"}, 0, nullptr, "/", "/cacert.pem", "/capkey.pem", 1024},
      {{"-Valid:7", "-H", "-BASE:/k", "-Cert:c.pem", "-OUT:o.pem"},
       0, nullptr, "/k", "c.pem", "/capkey.pem", 2048, 7, "o.pem"},
      {{"-appcert:x.pem", "-out:y.pem", "-apppkey:k.pem", "-pkey:p.pem", "-?"},
       0, nullptr, "/", "/cacert.pem", "p.pem", 2048, 3650, "y.pem", "k.pem"},
      {{"-valid:24855", "-h"}, 0, nullptr, "/", "/cacert.pem", "/capkey.pem", 2048, 24855},
      {{"-bits:16384", "-h"}, 0, nullptr, "/", "/cacert.pem", "/capkey.pem", 16384},
      {{"-app:" + std::string(63, 'a'), "-h"}, 0, nullptr},
      {{"-x", "-y"}, 2, "-y"},
      {{"-ss", "-cert:" + dir / "ca.pem", "-ss:"}, 2, "-ss:", "/", dir / "ca.pem"},
      {{"-valid:24856"}, 2, "-valid:24856"},
      {{"-bits:16385"}, 2, "-bits:16385"},
      {{"-valid:-1"}, 2, "-valid:-1"},
      // A serial number must be positive.
      {{"-serial:0"}, 2, "-serial:0"},
      {{"-serial:-5"}, 2, "-serial:-5"},
      {{"-serial:x"}, 2, "-serial:x"},
      {{"-app:" + std::string(64, 'a')}, 2, nullptr},
      {{"-app:"}, 2, "-app:"},
      {{"-app:Qu\til"}, 2, "-app:Qu\til"},
      {{"-app:Qu\xc3\xafl"}, 2, "-app:Qu\xc3\xafl"},
      {{"-cert:" + longName}, 2, nullptr},
      {{"-base:" + longBase, "-cert:" + joinedName}, 2, nullptr, longBase, joinedName},
  };
  for (UsageCase& c : cases)
    if (c.status != 0 && !c.invalid) c.invalid = c.args.back().c_str();
  for (const UsageCase& c : cases) {
    std::string shown = c.args.empty() ? "(none)" : c.args.back().substr(0, 40);
    SCOPED_TRACE(shown);
    RunResult run = Tool(c.args);
    EXPECT_EQ(run.status, c.status);
    std::string expected = c.invalid ? "\r\nInvalid argument: " + std::string(c.invalid) + "\n\n" : "";
    EXPECT_EQ(run.out, expected + UsageText(BinaryPath("tesscert"), c));
    // All arguments are read before anything is done.
    EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{});
  }
}

// ---- CA mode

TEST_F(TessCert, MakesTheCAWithTheDefaults) {
  ASSERT_EQ(mkdir((dir / "keys").c_str(), 0755), 0);
  // A bare name joins the base directory; a name with a separator stands as
  // given (here relative to the working directory).
  RunResult made = Tool({"-ss", "-base:" + dir / "keys", "-cert:ca.pem", "-pkey:./ca-key.pem"});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(made.out, "Creating self-signed server certificate\n");
  EXPECT_TRUE(OnlyProgressCharacters(made.err)) << made.err;
  std::string cert = dir / "keys/ca.pem", key = dir / "ca-key.pem";
  EXPECT_EQ(FileMode(cert), 0644);
  EXPECT_EQ(FileMode(key), 0600);

  std::string text = CertText(cert);
  EXPECT_EQ(FirstOutOfOrder(text, {"Version: 3 (0x2)",
                                   "Signature Algorithm: sha256WithRSAEncryption",
                                   "Issuer: C = US, CN = Brennick Tessal Audit",
                                   "Subject: C = US, CN = Brennick Tessal Audit",
                                   "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)",
                                   "X509v3 extensions:", "X509v3 Basic Constraints: critical",
                                   "CA:TRUE", "X509v3 Key Usage: critical",
                                   "X509v3 Subject Key Identifier:", OID_LINE, "..TAudit",
                                   "Signature Algorithm: sha256WithRSAEncryption"}),
            "")
      << text;
  EXPECT_EQ(IdentifierValue(cert), "IA5STRING:TAudit");
  // Valid for ten years from now.
  EXPECT_EQ(RunProgram({"openssl", "x509", "-in", cert, "-noout", "-checkend",
                 std::to_string(3649L * 86400)})
                .status,
            0);
  EXPECT_NE(RunProgram({"openssl", "x509", "-in", cert, "-noout", "-checkend",
                 std::to_string(3651L * 86400)})
                .status,
            0);

  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  RunResult check = RunProgram({"openssl", "rsa", "-in", key, "-check", "-noout"});
  EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out << check.err;
  EXPECT_TRUE(KeyMatchesCert(key, cert));
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", cert, cert}).status, 0);
}

TEST_F(TessCert, SecondRunWithoutForceKeepsBothFiles) {
  MakeCA("ca");
  std::string cert = ReadFile(CertOf("ca")), key = ReadFile(KeyOf("ca"));
  RunResult again = Tool({"-ss", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca")});
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.out, "Creating self-signed server certificate\n\rFile " + CertOf("ca") +
                           " exists; try -f to force overwrite.\n");
  EXPECT_EQ(ReadFile(CertOf("ca")), cert);
  EXPECT_EQ(ReadFile(KeyOf("ca")), key);

  // Only the key there: its own message (without a full stop), and no
  // certificate left behind for a key that was never made.
  ASSERT_EQ(unlink(CertOf("ca").c_str()), 0);
  again = Tool({"-ss", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca")});
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.out, "Creating self-signed server certificate\n\rFile " + KeyOf("ca") +
                           " exists; try -f to force overwrite\n");
  EXPECT_EQ(ReadFile(KeyOf("ca")), key);
  EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{"ca-key.pem"});
}

TEST_F(TessCert, ForceReplacesBothWithExactModesWhateverTheUmask) {
  MakeCA("ca");
  for (int mask : {0, 077}) {
    SCOPED_TRACE(mask);
    std::string oldCert = ReadFile(CertOf("ca"));
    chmod(CertOf("ca").c_str(), 0600);
    chmod(KeyOf("ca").c_str(), 0644);
    RunOptions options;
    options.umask = mask;
    RunResult forced =
        Tool({"-ss", "-f", "-bits:1024", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca")}, options);
    ASSERT_EQ(forced.status, 0) << forced.out;
    EXPECT_NE(ReadFile(CertOf("ca")), oldCert);
    EXPECT_EQ(FileMode(CertOf("ca")), 0644);
    EXPECT_EQ(FileMode(KeyOf("ca")), 0600);
    EXPECT_TRUE(KeyMatchesCert(KeyOf("ca"), CertOf("ca")));
  }
}

// Faults injected into a forced run: the old pair must survive each.
struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  long fileSizeLimit;
  std::string output;  // after the mode's own first lines
};

TEST_F(TessCert, FailedForcedCreationLeavesTheOldCA) {
  MakeCA("ca");
  std::string cert = ReadFile(CertOf("ca")), key = ReadFile(KeyOf("ca"));
  const FaultCase cases[] = {
      {"key length refused", {"-bits:100"}, -1, "CA Certificate creation failed\n"},
      {"disk full", {}, 200, "\rCould not write " + KeyOf("ca") + ".\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-ss", "-f", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.fileSizeLimit = c.fileSizeLimit;
    RunResult failed = Tool(args, options);
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.out, "Creating self-signed server certificate\n" + c.output);
    EXPECT_EQ(ReadFile(CertOf("ca")), cert);
    EXPECT_EQ(ReadFile(KeyOf("ca")), key);
    EXPECT_EQ(DirectoryNames(dir.Path()), (std::vector<std::string>{"ca-key.pem", "ca.pem"}));
  }
}

// Where the certificate cannot be renamed into place (its path is a folder),
// the new key must not stay beside the old certificate either.
TEST_F(TessCert, ForcedPairIsReplacedWholeOrNotAtAll) {
  MakeCA("ca");
  MakeCA("spare");
  Issue("ca", "app");
  const struct {
    const char* name;
    std::string key, cert;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {"CA", KeyOf("spare"), CertOf("spare"),
       {"-ss", "-f", "-bits:1024", "-cert:" + CertOf("spare"), "-pkey:" + KeyOf("spare")},
       "Creating self-signed server certificate\n\rCould not write " + CertOf("spare") + ".\n"},
      {"application", KeyOf("app"), CertOf("app"), IssueArgs("ca", "app"),
       "\rCreating CSR\n\rStoring private key\n\rSigning CSR\n\rCould not write " +
           CertOf("app") + ".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = ReadFile(c.key);
    ASSERT_EQ(unlink(c.cert.c_str()), 0);
    ASSERT_EQ(mkdir(c.cert.c_str(), 0755), 0);
    std::vector<std::string> before = DirectoryNames(dir.Path());
    std::vector<std::string> args = c.args;
    args.push_back("-f");
    RunResult run = Tool(args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(ReadFile(c.key), key);
    EXPECT_EQ(FileMode(c.key), 0600);
    EXPECT_EQ(DirectoryNames(dir.Path()), before);
    EXPECT_EQ(DirectoryNames(c.cert), std::vector<std::string>{});
  }
}

// Every path within the limits works: a last component of 255 characters,
// a whole path of 4095.
TEST_F(TessCert, LongestNamesAndPathsWork) {
  std::string deep = dir.Path();
  while (deep.size() < 4095 - 255 - 201) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  std::string longest = deep + "/" + std::string(4095 - deep.size() - 1, 'c');
  ASSERT_EQ(longest.size(), 4095u);
  std::string wide = dir / std::string(255, 'k');
  std::string wideCert = dir / std::string(254, 'a');
  RunResult made = Tool({"-ss", "-bits:1024", "-cert:" + longest, "-pkey:" + wide});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_TRUE(KeyMatchesCert(wide, longest));
  RunResult issued = Tool({"-bits:1024", "-cert:" + longest, "-pkey:" + wide, "-app:QuilInst",
                           "-appcert:" + wideCert, "-apppkey:" + deep + "/" + std::string(255, 'p')});
  ASSERT_EQ(issued.status, 0) << issued.out;
  RunResult verified = Verify(longest, wideCert);
  EXPECT_EQ(verified.status, 0) << verified.out;
  // Forced again over the existing files, no temporary file is left behind.
  made = Tool({"-ss", "-f", "-bits:1024", "-cert:" + longest, "-pkey:" + wide});
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(DirectoryNames(deep),
            (std::vector<std::string>{longest.substr(deep.size() + 1), std::string(255, 'p')}));
}

// Two outputs, or an output and an input, that are one file would lose a
// private key.
TEST_F(TessCert, OneFileForTwoRolesIsRefused) {
  MakeCA("ca");
  ASSERT_EQ(symlink(KeyOf("ca").c_str(), (dir / "alias.pem").c_str()), 0);
  std::vector<std::string> before = DirectoryNames(dir.Path());
  std::string caKey = ReadFile(KeyOf("ca"));
  const std::string x = dir / "x.pem";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string first, second;
  } cases[] = {
      {"CA certificate and key", {"-ss", "-cert:" + x, "-pkey:" + x}, x, x},
      {"through the base folder", {"-ss", "-base:" + dir.Path(), "-cert:x.pem", "-pkey:" + dir / "./x.pem"},
       x, dir / "./x.pem"},
      {"application certificate and key",
       {"-app:A", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca"), "-appcert:" + x, "-apppkey:" + x},
       x, x},
      {"application key over the CA key",
       {"-f", "-app:A", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca"), "-appcert:" + x,
        "-apppkey:" + KeyOf("ca")},
       KeyOf("ca"), KeyOf("ca")},
      {"application certificate over the CA key by a link",
       {"-f", "-app:A", "-cert:" + CertOf("ca"), "-pkey:" + KeyOf("ca"),
        "-appcert:" + dir / "alias.pem", "-apppkey:" + dir / "k.pem"},
       KeyOf("ca"), dir / "alias.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = Tool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "\r" + c.first + " and " + c.second + " name the same file.\n");
    EXPECT_EQ(DirectoryNames(dir.Path()), before);
    EXPECT_EQ(ReadFile(KeyOf("ca")), caKey);
  }
}

// Nothing waits for input that cannot come: a pass phrase without a terminal,
// a FIFO without a writer.
TEST_F(TessCert, InputsThatWouldBlockFailAtOnce) {
  MakeCA("ca");
  RunResult locked = RunProgram({"openssl", "rsa", "-in", KeyOf("ca"), "-aes256", "-passout",
                                 "pass:secret", "-out", dir / "locked.pem"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  std::vector<std::string> args = IssueArgs("ca", "app");
  args.push_back("-pkey:" + dir / "locked.pem");
  RunResult run = Tool(args);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\rThe CA private key " + dir / "locked.pem" +
                         " is encrypted and there is no terminal to ask for its pass phrase.\n");
  EXPECT_FALSE(Exists(CertOf("app")) || Exists(KeyOf("app")));

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& [caFile, appFile] : {std::pair{dir / "fifo", CertOf("ca")},
                                        std::pair{CertOf("ca"), dir / "fifo"}}) {
    run = Verify(caFile, appFile);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "\rCould not read " + dir / "fifo" + ": not a regular file.\n");
  }
  args = IssueArgs("ca", "app");
  args.push_back("-cert:" + dir / "fifo");
  run = Tool(args);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\rCould not read CA certificate from " + dir / "fifo");
}

TEST_F(TessCert, UnwritableDestinationsAreReported) {
  std::string missing = dir / "missing/ca.pem";
  RunResult run = Tool({"-ss", "-cert:" + missing, "-pkey:" + KeyOf("ca")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Creating self-signed server certificate\n\rCould not open " + missing +
                         " for writing.\n");
  run = Tool({"-ss", "-cert:" + CertOf("ca"), "-pkey:" + missing});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Creating self-signed server certificate\n\rCould not open " + missing +
                         " for writing.\n");
  EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{});
}

// ---- application certificate mode

TEST_F(TessCert, IssuesAnApplicationCertificateThatOpenSSLVerifies) {
  MakeCA("ca");
  RunResult issued = Tool(IssueArgs("ca", "app"));
  ASSERT_EQ(issued.status, 0) << issued.out;
  EXPECT_EQ(issued.out, "\rCreating CSR\n\rStoring private key\n\rSigning CSR\n");
  EXPECT_TRUE(OnlyProgressCharacters(issued.err)) << issued.err;
  EXPECT_EQ(FileMode(CertOf("app")), 0644);
  EXPECT_EQ(FileMode(KeyOf("app")), 0600);
  EXPECT_TRUE(KeyMatchesCert(KeyOf("app"), CertOf("app")));

  std::string text = CertText(CertOf("app"));
  EXPECT_EQ(FirstOutOfOrder(text, {"Version: 3 (0x2)",
                                   "Signature Algorithm: sha256WithRSAEncryption",
                                   "Issuer: C = US, CN = Brennick Tessal Audit",
                                   "Subject: C = US, CN = QuilInst", "X509v3 Key Usage: critical",
                                   "Digital Signature, Key Encipherment",
                                   "X509v3 Subject Alternative Name:", "email:tesscert@localhost",
                                   "Netscape Cert Type:", "SSL Client, S/MIME", OID_LINE,
                                   "..QuilInst", "X509v3 Authority Key Identifier:"}),
            "")
      << text;
  EXPECT_EQ(IdentifierValue(CertOf("app")), "IA5STRING:QuilInst");
  std::string authority = LineAfter(text, "X509v3 Authority Key Identifier:");
  if (authority.rfind("keyid:", 0) == 0) authority.erase(0, 6);
  EXPECT_EQ(authority, LineAfter(CertText(CertOf("ca")), "X509v3 Subject Key Identifier:"));

  RunResult verified = RunProgram({"openssl", "verify", "-CAfile", CertOf("ca"), CertOf("app")});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, CertOf("app") + ": OK\n");
  MakeCA("other");
  RunResult refused = RunProgram({"openssl", "verify", "-CAfile", CertOf("other"), CertOf("app")});
  EXPECT_NE(refused.status, 0) << refused.out;
}

TEST_F(TessCert, SerialsAreUniqueUnlessOneIsGiven) {
  MakeCA("ca");
  std::set<std::string> serials{Serial(CertOf("ca"))};
  for (const char* app : {"a1", "a2", "a3"}) {
    Issue("ca", app);
    serials.insert(Serial(CertOf(app)));
  }
  EXPECT_EQ(serials.size(), 4u);
  Issue("ca", "given", {"-serial:654645623"});
  EXPECT_EQ(Serial(CertOf("given")), "serial=27051977");
}

TEST_F(TessCert, UnreadableCAIsReportedWithoutLineEnd) {
  MakeCA("ca");
  std::vector<std::string> args = IssueArgs("ca", "app");
  args.push_back("-cert:" + dir / "none.pem");
  RunResult run = Tool(args);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\rCould not read CA certificate from " + dir / "none.pem");
  args.back() = "-pkey:" + dir / "none.pem";
  run = Tool(args);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\rCould not read CA private key from " + dir / "none.pem");
  EXPECT_FALSE(Exists(CertOf("app")) || Exists(KeyOf("app")));
}

TEST_F(TessCert, ExistingApplicationFilesNeedForce) {
  MakeCA("ca");
  Issue("ca", "app");
  std::string cert = ReadFile(CertOf("app")), key = ReadFile(KeyOf("app"));
  RunResult run = Tool(IssueArgs("ca", "app"));
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\rFile " + KeyOf("app") + " exists; try -f to force overwrite\n");
  EXPECT_EQ(ReadFile(KeyOf("app")), key);

  // Only the certificate there: the new key is not stored either, since it
  // would have no certificate.
  ASSERT_EQ(unlink(KeyOf("app").c_str()), 0);
  run = Tool(IssueArgs("ca", "app"));
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "\rCreating CSR\n\rStoring private key\n\rFile " + CertOf("app") +
                         " exists; try -f to force overwrite\n");
  EXPECT_EQ(ReadFile(CertOf("app")), cert);
  EXPECT_FALSE(Exists(KeyOf("app")));

  Issue("ca", "app", {"-f"});
  EXPECT_NE(ReadFile(CertOf("app")), cert);
  EXPECT_TRUE(KeyMatchesCert(KeyOf("app"), CertOf("app")));
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", CertOf("ca"), CertOf("app")}).status, 0);
}

TEST_F(TessCert, FailedForcedIssueLeavesTheOldPair) {
  MakeCA("ca");
  MakeCA("other");
  Issue("ca", "app");
  std::string cert = ReadFile(CertOf("app")), key = ReadFile(KeyOf("app"));
  const FaultCase cases[] = {
      {"key length refused", {"-bits:100"}, -1, "\rCreating CSR\nCSR creation failed\n"},
      {"CA key of another CA",
       {"-pkey:" + KeyOf("other")},
       -1,
       "\rCreating CSR\n\rStoring private key\n\rSigning CSR\n"
       "CA private key does not match CA certificate\n"},
      {"disk full",
       {},
       200,
       "\rCreating CSR\n\rStoring private key\n\rCould not write " + KeyOf("app") + ".\n"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = IssueArgs("ca", "app");
    args.push_back("-f");
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.fileSizeLimit = c.fileSizeLimit;
    RunResult failed = Tool(args, options);
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.out, c.output);
    EXPECT_EQ(ReadFile(CertOf("app")), cert);
    EXPECT_EQ(ReadFile(KeyOf("app")), key);
    EXPECT_EQ(DirectoryNames(dir.Path()),
              (std::vector<std::string>{"app-key.pem", "app.pem", "ca-key.pem", "ca.pem",
                                        "other-key.pem", "other.pem"}));
  }
}

// ---- verification mode

const char TRUSTED[] = "\r\nThe provided certificate is authentic and trusted!\n";
const char UNTRUSTED[] = "\r\nThe provided certificate is not trusted!\n";

TEST_F(TessCert, TrustedCertificateNamesItsApplication) {
  MakeCA("ca");
  Issue("ca", "app");
  RunResult run = Verify(CertOf("ca"), CertOf("app"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(TRUSTED) + "Logging application name: QuilInst\n");
  run = Verify(CertOf("ca"), CertOf("ca"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(TRUSTED) + "Logging application name: TAudit\n");
}

TEST_F(TessCert, UntrustedVerdictsFailWithTheirReasons) {
  MakeCA("ca");
  MakeCA("other");
  Issue("other", "foreign");
  Issue("ca", "expired", {"-valid:0"});
  const struct {
    const char* name;
    std::string app;
    std::string output;
  } cases[] = {
      {"another CA's certificate", CertOf("foreign"),
       "Error 20 at depth 0:unable to get local issuer certificate\n"
       "Certificate details: \n\t/C=US\n\t/CN=QuilInst\n" +
           std::string(UNTRUSTED)},
      // An expired certificate is not tolerated.
      {"expired certificate", CertOf("expired"),
       "Error 10 at depth 0:certificate has expired\n"
       "Certificate details: \n\t/C=US\n\t/CN=QuilInst\n" +
           std::string(UNTRUSTED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = Verify(CertOf("ca"), c.app);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.output);
  }
  RunResult expired = RunProgram({"openssl", "verify", "-CAfile", CertOf("ca"), CertOf("expired")});
  EXPECT_NE(expired.status, 0);
  EXPECT_NE((expired.out + expired.err).find("certificate has expired"), std::string::npos);

  RunResult missing = Verify(CertOf("ca"), dir / "none.pem");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out.rfind(UNTRUSTED, 0), 0u) << missing.out;
}

TEST_F(TessCert, InstallationCAIsTrustedBesidesTheCAFile) {
  ASSERT_EQ(mkdir(defaults.c_str(), 0755), 0);
  RunResult made = Tool({"-ss", "-bits:1024", "-cert:" + defaults + "/cacert.pem",
                         "-pkey:" + defaults + "/capkey.pem"});
  ASSERT_EQ(made.status, 0);
  RunResult issued = Tool({"-bits:1024", "-cert:" + defaults + "/cacert.pem",
                           "-pkey:" + defaults + "/capkey.pem", "-app:QuilInst",
                           "-appcert:" + CertOf("byDefault"), "-apppkey:" + KeyOf("byDefault")});
  ASSERT_EQ(issued.status, 0);
  MakeCA("other");
  Issue("other", "byOther");

  // Both CAs have the same subject name: the key identifier picks the one
  // that signed.
  const struct {
    std::string caFile, app;
    int status;
  } cases[] = {
      {CertOf("other"), CertOf("byDefault"), 0},
      {CertOf("other"), CertOf("byOther"), 0},
      {dir / "none.pem", CertOf("byDefault"), 0},
      {dir / "none.pem", CertOf("byOther"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile + " " + c.app);
    RunResult run = Verify(c.caFile, c.app);
    EXPECT_EQ(run.status, c.status) << run.out;
  }
}

TEST_F(TessCert, EveryCAOfAThreeCertificateFileIsTrusted) {
  std::string chain;
  for (const char* ca : {"ca1", "ca2", "ca3"}) {
    MakeCA(ca);
    Issue(ca, std::string(ca) + "-app");
    chain += ReadFile(CertOf(ca));
  }
  WriteFile(dir / "chain.pem", chain);
  for (const char* app : {"ca1-app", "ca2-app", "ca3-app"}) {
    SCOPED_TRACE(app);
    RunResult run = Verify(dir / "chain.pem", CertOf(app));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(TRUSTED) + "Logging application name: QuilInst\n");
    EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", dir / "chain.pem", CertOf(app)}).status, 0);
  }
}

// Every CA of this tool has one subject name; each must still be matched to
// itself and to its own certificates when a verifier holds several.
TEST_F(TessCert, TwoCAsInOneFileDoNotShadowEachOther) {
  // Keys long enough for the TLS library's default security level.
  for (const char* ca : {"ca1", "ca2"}) {
    MakeCA(ca, {"-bits:2048"});
    Issue(ca, std::string(ca) + "-app", {"-bits:2048"});
  }
  std::string authority = LineAfter(CertText(CertOf("ca2")), "X509v3 Authority Key Identifier:");
  if (authority.rfind("keyid:", 0) == 0) authority.erase(0, 6);
  EXPECT_EQ(authority, LineAfter(CertText(CertOf("ca2")), "X509v3 Subject Key Identifier:"));
  WriteFile(dir / "1then2.pem", ReadFile(CertOf("ca1")) + ReadFile(CertOf("ca2")));
  WriteFile(dir / "2then1.pem", ReadFile(CertOf("ca2")) + ReadFile(CertOf("ca1")));
  for (const char* both : {"1then2.pem", "2then1.pem"}) {
    for (const char* name : {"ca1", "ca2", "ca1-app", "ca2-app"}) {
      SCOPED_TRACE(std::string(both) + " " + name);
      RunResult openssl = RunProgram({"openssl", "verify", "-CAfile", dir / both, CertOf(name)});
      EXPECT_EQ(openssl.status, 0) << openssl.out << openssl.err;
      RunResult run = Verify(dir / both, CertOf(name));
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out.rfind(TRUSTED, 0), 0u) << run.out;
    }
    // A server presenting the second CA as its certificate, to a client
    // (with the second CA's application certificate) that trusts both.
    Login login = TLSLogin(CertOf("ca2"), KeyOf("ca2"), CertOf("ca2-app"), KeyOf("ca2-app"),
                           dir / both);
    EXPECT_TRUE(login.established) << both;
    EXPECT_EQ(login.application, "QuilInst");
  }
  // With the installation's CA present, another CA file's CA still verifies.
  ASSERT_EQ(mkdir(defaults.c_str(), 0755), 0);
  WriteFile(defaults + "/cacert.pem", ReadFile(CertOf("ca1")));
  RunResult run = Verify(CertOf("ca2"), CertOf("ca2"));
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(TessCert, CertificateWithoutIdentifierHasAnEmptyName) {
  RunResult made =
      RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=Plain",
           "-days", "1", "-keyout", dir / "plain-key.pem", "-out", dir / "plain.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult run = Verify(dir / "plain.pem", dir / "plain.pem");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(TRUSTED) + "Logging application name: \n");
}

TEST_F(TessCert, DetailsLineStaysWithinItsBuffer) {
  std::string subject;
  for (int i = 0; i < 120; ++i) subject += "/OU=abc";
  RunResult made =
      RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", subject, "-days",
           "1", "-keyout", dir / "long-key.pem", "-out", dir / "long.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult run = Verify(dir / "none.pem", dir / "long.pem");
  EXPECT_EQ(run.status, 1);
  const std::string prefix = "Certificate details: ";
  size_t start = run.out.find(prefix);
  size_t end = run.out.find(UNTRUSTED);
  ASSERT_NE(start, std::string::npos) << run.out;
  ASSERT_NE(end, std::string::npos) << run.out;
  std::string details = run.out.substr(start + prefix.size(), end - start - prefix.size() - 1);
  EXPECT_LE(details.size(), 511u);
  EXPECT_GT(details.size(), 500u);
  std::string expanded;
  for (int i = 0; i < 120; ++i) expanded += "\n\t/OU=abc";
  EXPECT_EQ(expanded.rfind(details, 0), 0u) << details;
}

}  // namespace
