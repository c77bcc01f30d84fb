// The identifier extension's registration and reader, and the location of the
// default pairs.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "taudit/certid.h"

namespace {

// A certificate holding one extension of `oid` whose value is `der`.
X509* CertificateWith(const char* oid, const std::string& der) {
  X509* certificate = X509_new();
  ASN1_OBJECT* type = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()),
                        int(der.size()));
  X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, type, 0, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(type);
  return certificate;
}

std::string IA5(const std::string& text) {
  return std::string{0x16, char(text.size())} + text;
}

TEST(TAuditIDRegistration, OneObjectWithBothNamesBuiltAsNetscapeComment) {
  int nid = TAuditIDNid();
  ASSERT_NE(nid, NID_undef);
  EXPECT_STREQ(OBJ_nid2sn(nid), "TAuditID");
  EXPECT_STREQ(OBJ_nid2ln(nid), "Tessal Audit Identifier");
  char oid[64];
  OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1);
  EXPECT_STREQ(oid, "2.16.840.1.417302.1.347.10.1");

  // Plain text becomes a DER IA5String, as for a Netscape comment.
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, nullptr, nid, "QuilInst");
  ASSERT_NE(extension, nullptr);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                        size_t(ASN1_STRING_length(data))),
            IA5("QuilInst"));
  X509_EXTENSION_free(extension);
}

TEST(TAuditIDRegistration, ConcurrentFirstCallsAgreeOnOneNid) {
  std::vector<int> nids(8);
  std::vector<std::thread> threads;
  for (int& nid : nids) threads.emplace_back([&nid] { nid = TAuditIDNid(); });
  for (std::thread& thread : threads) thread.join();
  for (int nid : nids) EXPECT_EQ(nid, nids[0]);
  EXPECT_EQ(TAuditIDNid(), nids[0]);
  EXPECT_NE(nids[0], NID_undef);
}

// What the reader gives for each value the extension may hold.
struct IdentifierCase {
  const char* name;
  std::string der;
  size_t capacity;
  int result;
  const char* text;
};

TEST(GetCertIdentifier, AcceptsOnlyAWholeWellFormedIA5String) {
  const IdentifierCase cases[] = {
      {"plain name", IA5("QuilInst"), 64, 1, "QuilInst"},
      {"empty name", IA5(""), 64, 1, ""},
      {"cut to capacity - 1", IA5(std::string(100, 'a')), 64, 1,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"UTF8String", std::string{0x0c, 8} + "QuilInst", 64, 0, ""},
      {"OCTET STRING", std::string{0x04, 8} + "QuilInst", 64, 0, ""},
      {"bytes after the string", IA5("QuilInst") + "x", 64, 0, ""},
      {"length beyond the value", std::string{0x16, 9} + "QuilInst", 64, 0, ""},
      {"NUL inside", IA5(std::string("QuilInst\0x", 10)), 64, 0, ""},
      {"eight-bit byte", IA5("Quil\xc3\xa9"), 64, 0, ""},
      {"no value at all", "", 64, 0, ""},
  };
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE(c.name);
    X509* certificate = CertificateWith(TAUDIT_ID_OID, c.der);
    char buffer[128] = "stale";
    EXPECT_EQ(GetCertIdentifier(certificate, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME,
                                TAUDIT_ID_LONG_NAME, buffer, c.capacity),
              c.result);
    EXPECT_STREQ(buffer, c.text);
    X509_free(certificate);
  }
}

TEST(GetCertIdentifier, NoExtensionNoBufferOrNoRoom) {
  X509* other = CertificateWith("1.2.3.4.5", IA5("QuilInst"));
  char buffer[16] = "stale";
  EXPECT_EQ(GetCertIdentifier(other, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME,
                              buffer, sizeof buffer),
            0);
  EXPECT_STREQ(buffer, "");
  X509_free(other);

  X509* ours = CertificateWith(TAUDIT_ID_OID, IA5("QuilInst"));
  EXPECT_EQ(GetCertIdentifier(ours, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME,
                              nullptr, 64),
            0);
  buffer[0] = 'x';
  EXPECT_EQ(GetCertIdentifier(ours, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME,
                              buffer, 0),
            0);
  EXPECT_EQ(buffer[0], 'x');  // no room: not even the NUL is written
  EXPECT_EQ(GetCertIdentifier(ours, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME,
                              buffer, 1),
            1);
  EXPECT_STREQ(buffer, "");
  X509_free(ours);
}

TEST(GetCertIdentifier, AnotherObjectIsRegisteredUnderItsNames) {
  X509* certificate = CertificateWith("1.3.6.1.4.1.99999.7", IA5("Pellan"));
  char buffer[64];
  EXPECT_EQ(GetCertIdentifier(certificate, "1.3.6.1.4.1.99999.7", "TestID", "Test Identifier",
                              buffer, sizeof buffer),
            1);
  EXPECT_STREQ(buffer, "Pellan");
  EXPECT_STREQ(OBJ_nid2sn(OBJ_txt2nid("1.3.6.1.4.1.99999.7")), "TestID");
  X509_free(certificate);
}

struct CertDirCase {
  const char* setting;  // nullptr: unset
  const char* path;
};

TEST(TAuditDefaultCertPath, SettingWithOrWithoutSlashAndTheDefault) {
  const CertDirCase cases[] = {
      {nullptr, "/etc/opt/brennick/taudit/cacert.pem"},
      {"", "/etc/opt/brennick/taudit/cacert.pem"},
      {"/tmp/certs", "/tmp/certs/cacert.pem"},
      {"/tmp/certs/", "/tmp/certs/cacert.pem"},
      {"certs", "certs/cacert.pem"},
  };
  for (const CertDirCase& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting)
      setenv("TAUDIT_CERT_DIR", c.setting, 1);
    else
      unsetenv("TAUDIT_CERT_DIR");
    EXPECT_EQ(TAuditDefaultCertPath(TAUDIT_DEFAULT_CA_CERT), c.path);
  }
  unsetenv("TAUDIT_CERT_DIR");
}

}  // namespace
