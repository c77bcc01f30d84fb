// The installation's default pairs as scripts/make-default-certs makes them,
// and what they are for: a TLS login in which the server trusts only its own
// CA certificate and reads the client's application name.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "taudit/certid.h"
#include "testsupport.h"

namespace {

struct SSLCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SSLFree {
  void operator()(SSL* session) const { SSL_free(session); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

std::string CertIdentifier(const X509* certificate) {
  char name[64];
  GetCertIdentifier(certificate, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME, name,
                    sizeof name);
  return name;
}

std::string FileIdentifier(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "(no file)";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  std::string name = certificate ? CertIdentifier(certificate) : "(no certificate)";
  X509_free(certificate);
  return name;
}

struct Login {
  bool established = false;
  std::string application;  // the identifier of the client's certificate, as the server sees it
  std::string version;
};

// A TLS handshake between a server that uses `serverCert` as its certificate
// and as the only certificate it trusts for clients, and a client presenting
// `clientCert`, at the library's default security level.
Login TLSLogin(const std::string& serverCert, const std::string& serverKey,
               const std::string& clientCert, const std::string& clientKey) {
  Login login;
  SSLCtxPtr server(SSL_CTX_new(TLS_server_method()));
  SSLCtxPtr client(SSL_CTX_new(TLS_client_method()));
  if (!server || !client ||
      SSL_CTX_use_certificate_file(server.get(), serverCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(server.get(), serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(server.get()) != 1 ||
      SSL_CTX_load_verify_locations(server.get(), serverCert.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_file(client.get(), clientCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(client.get(), clientKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(client.get(), serverCert.c_str(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return login;
  }
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);

  SSLPtr serverSide(SSL_new(server.get()));
  SSLPtr clientSide(SSL_new(client.get()));
  BIO* serverBio = nullptr;
  BIO* clientBio = nullptr;
  if (!serverSide || !clientSide || !BIO_new_bio_pair(&serverBio, 0, &clientBio, 0))
    return login;
  SSL_set_bio(serverSide.get(), serverBio, serverBio);
  SSL_set_bio(clientSide.get(), clientBio, clientBio);
  SSL_set_accept_state(serverSide.get());
  SSL_set_connect_state(clientSide.get());

  auto pending = [](SSL* session, int result) {
    int error = SSL_get_error(session, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  };
  // TLS 1.3 clients finish first; the server decides on the client's
  // certificate after them, so go on until the server is done too.
  for (int round = 0; round < 20; ++round) {
    int clientResult = SSL_do_handshake(clientSide.get());
    int serverResult = SSL_do_handshake(serverSide.get());
    if (serverResult == 1 && clientResult == 1) {
      login.established = true;
      break;
    }
    if ((serverResult != 1 && !pending(serverSide.get(), serverResult)) ||
        (clientResult != 1 && !pending(clientSide.get(), clientResult)))
      break;
  }
  ERR_clear_error();
  if (login.established) {
    login.application = CertIdentifier(SSL_get0_peer_certificate(serverSide.get()));
    login.version = SSL_get_version(serverSide.get());
  }
  return login;
}

class DefaultCerts : public testing::Test {
 protected:
  TempDir dir;
  std::string certs = dir / "etc/taudit";

  std::string In(const char* name) { return certs + "/" + name; }

  RunResult MakeDefaults() {
    RunOptions options;
    options.environment.emplace_back("TAUDIT_CERT_DIR", certs);
    return RunProgram({"bash", SourcePath("scripts/make-default-certs"), BinaryPath("tesscert")},
               options);
  }
};

TEST_F(DefaultCerts, MakesTheServerCAAndTheInstrumentationPairOnce) {
  RunResult made = MakeDefaults();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(FileMode(In(TAUDIT_DEFAULT_CA_CERT)), 0644);
  EXPECT_EQ(FileMode(In(TAUDIT_DEFAULT_CA_KEY)), 0600);
  EXPECT_EQ(FileMode(In(TAUDIT_DEFAULT_CLIENT_CERT)), 0644);
  EXPECT_EQ(FileMode(In(TAUDIT_DEFAULT_CLIENT_KEY)), 0600);
  EXPECT_EQ(FileIdentifier(In(TAUDIT_DEFAULT_CA_CERT)), "TAudit");
  EXPECT_EQ(FileIdentifier(In(TAUDIT_DEFAULT_CLIENT_CERT)), "QuilInst");
  std::string subject =
      RunProgram({"openssl", "x509", "-in", In(TAUDIT_DEFAULT_CLIENT_CERT), "-noout", "-subject"}).out;
  EXPECT_EQ(subject, "subject=C = US, CN = QuilInst\n");
  RunResult verified = RunProgram({"openssl", "verify", "-CAfile", In(TAUDIT_DEFAULT_CA_CERT),
                            In(TAUDIT_DEFAULT_CLIENT_CERT)});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  std::string before[4];
  const char* names[4] = {TAUDIT_DEFAULT_CA_CERT, TAUDIT_DEFAULT_CA_KEY,
                          TAUDIT_DEFAULT_CLIENT_CERT, TAUDIT_DEFAULT_CLIENT_KEY};
  for (int i = 0; i < 4; ++i) before[i] = ReadFile(In(names[i]));
  RunResult again = MakeDefaults();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadFile(In(names[i])), before[i]) << names[i];
}

TEST_F(DefaultCerts, ReissuesTheClientPairWhenTheCANoLongerVouchesForIt) {
  ASSERT_EQ(MakeDefaults().status, 0);
  std::string ca = ReadFile(In(TAUDIT_DEFAULT_CA_CERT));
  std::string client = ReadFile(In(TAUDIT_DEFAULT_CLIENT_CERT));

  // A missing client pair is issued by the CA that is there.
  ASSERT_EQ(unlink(In(TAUDIT_DEFAULT_CLIENT_CERT).c_str()), 0);
  ASSERT_EQ(MakeDefaults().status, 0);
  EXPECT_EQ(ReadFile(In(TAUDIT_DEFAULT_CA_CERT)), ca);
  EXPECT_NE(ReadFile(In(TAUDIT_DEFAULT_CLIENT_CERT)), client);

  // A new CA takes a new client certificate with it.
  ASSERT_EQ(unlink(In(TAUDIT_DEFAULT_CA_KEY).c_str()), 0);
  ASSERT_EQ(MakeDefaults().status, 0);
  EXPECT_NE(ReadFile(In(TAUDIT_DEFAULT_CA_CERT)), ca);
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", In(TAUDIT_DEFAULT_CA_CERT),
                 In(TAUDIT_DEFAULT_CLIENT_CERT)})
                .status,
            0);
}

TEST_F(DefaultCerts, ServerTrustingOnlyItsCALogsTheInstrumentationInByName) {
  ASSERT_EQ(MakeDefaults().status, 0);
  Login login = TLSLogin(In(TAUDIT_DEFAULT_CA_CERT), In(TAUDIT_DEFAULT_CA_KEY),
                         In(TAUDIT_DEFAULT_CLIENT_CERT), In(TAUDIT_DEFAULT_CLIENT_KEY));
  EXPECT_TRUE(login.established);
  EXPECT_EQ(login.application, "QuilInst");
  EXPECT_TRUE(login.version == "TLSv1.3" || login.version == "TLSv1.2") << login.version;

  // A client certificate of another installation's CA is refused.
  std::string other = dir / "other";
  RunOptions options;
  options.environment.emplace_back("TAUDIT_CERT_DIR", other);
  ASSERT_EQ(RunProgram({"bash", SourcePath("scripts/make-default-certs"), BinaryPath("tesscert")},
                options)
                .status,
            0);
  Login foreign = TLSLogin(In(TAUDIT_DEFAULT_CA_CERT), In(TAUDIT_DEFAULT_CA_KEY),
                           other + "/" + TAUDIT_DEFAULT_CLIENT_CERT,
                           other + "/" + TAUDIT_DEFAULT_CLIENT_KEY);
  EXPECT_FALSE(foreign.established);
}

}  // namespace
