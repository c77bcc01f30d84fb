// The installation's default pairs as scripts/make-default-certs makes them,
// and what they are for: a TLS login in which the server trusts only its own
// CA certificate and reads the client's application name.
#include <gtest/gtest.h>

#include <string>

#include "taudit/certid.h"
#include "testsupport.h"

namespace {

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
