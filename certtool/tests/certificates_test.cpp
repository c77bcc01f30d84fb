// The certificates' contents, request checking and loading, in-process.
#include "certificates.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <set>
#include <string>
#include <vector>

#include "taudit/certid.h"
#include "testsupport.h"

namespace {

// Small keys keep the tests quick; the default length has a test of its own.
constexpr int TEST_BITS = 1024;
constexpr long TEN_YEARS = 3650L * 86400;

std::vector<int> ExtensionNids(const STACK_OF(X509_EXTENSION) * list) {
  std::vector<int> nids;
  for (int i = 0; i < sk_X509_EXTENSION_num(list); ++i)
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(list, i))));
  return nids;
}

std::vector<int> Criticality(const X509* certificate) {
  std::vector<int> flags;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i)
    flags.push_back(X509_EXTENSION_get_critical(X509_get_ext(certificate, i)));
  return flags;
}

std::string ExtensionDer(const X509* certificate, int nid) {
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return "(none)";
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     size_t(ASN1_STRING_length(data)));
}

std::string Identifier(const X509* certificate) {
  char name[64];
  GetCertIdentifier(certificate, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME, name,
                    sizeof name);
  return name;
}

std::string Oneline(const X509_NAME* name) {
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

struct CA {
  X509Ptr certificate;
  EVPKeyPtr key;
};

CA MakeCA(CertSerial serial = {}, int bits = TEST_BITS) {
  CA ca;
  EXPECT_TRUE(MakeCACert(&ca.certificate, &ca.key, bits, serial, TEN_YEARS));
  return ca;
}

X509Ptr Issue(const CA& ca, const std::string& appName, CertSerial serial = {}) {
  X509ReqPtr request;
  EVPKeyPtr key;
  X509Ptr certificate;
  EXPECT_TRUE(MakeAppRequest(&request, &key, TEST_BITS, appName));
  EXPECT_TRUE(SignAppRequest(request.get(), &certificate, ca.certificate.get(), ca.key.get(),
                             serial, TEN_YEARS));
  return certificate;
}

TEST(MakePath, BareNamesJoinTheBaseOthersStandAsGiven) {
  const struct {
    const char* base;
    const char* name;
    const char* path;
  } cases[] = {
      {"/etc/keys", "ca.pem", "/etc/keys/ca.pem"},
      {"/etc/keys", "./ca.pem", "./ca.pem"},
      {"/etc/keys", "c:\\ca.pem", "c:\\ca.pem"},
      {"/", "cacert.pem", "//cacert.pem"},
      {"/", "/cacert.pem", "/cacert.pem"},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_TRUE(MakePath(c.base, c.name, &path));
    EXPECT_EQ(path, c.path);
  }
}

TEST(MakePath, JoinedPathsLongerThan4095CharactersAreRefused) {
  std::string base(4000, 'b'), path;
  EXPECT_TRUE(MakePath(base, std::string(94, 'n'), &path));
  EXPECT_EQ(path.size(), 4095u);
  EXPECT_FALSE(MakePath(base, std::string(95, 'n'), &path));
  EXPECT_EQ(path, "");
  EXPECT_FALSE(MakePath("/", "/" + std::string(4095, 'n'), &path));
}

TEST(KeygenProgress, OneCharacterPerStage) {
  testing::internal::CaptureStderr();
  for (int stage : {0, 1, 2, 3, 4, -1}) EXPECT_EQ(KeygenProgress(stage, 0, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ".+*\nBB");
}

TEST(MakeCACert, DefaultsGiveTheCAOfTheInstallation) {
  CA ca = MakeCA({}, CERT_DEFAULT_KEY_BITS);
  X509* cert = ca.certificate.get();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(Oneline(X509_get_subject_name(cert)), "/C=US/CN=Brennick Tessal Audit");
  EXPECT_EQ(Oneline(X509_get_issuer_name(cert)), "/C=US/CN=Brennick Tessal Audit");
  EXPECT_EQ(EVP_PKEY_get_bits(ca.key.get()), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(ca.key.get(), "e", &exponent));
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert, ca.key.get()), 1);

  EXPECT_EQ(ExtensionNids(X509_get0_extensions(cert)),
            (std::vector<int>{NID_basic_constraints, NID_key_usage, NID_subject_key_identifier,
                              NID_authority_key_identifier, TAuditIDNid()}));
  EXPECT_EQ(Criticality(cert), (std::vector<int>{1, 1, 0, 0, 0}));
  // The authority key identifier names the CA's own key.
  const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(cert);
  const ASN1_OCTET_STRING* subject = X509_get0_subject_key_id(cert);
  ASSERT_TRUE(authority && subject);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority, subject), 0);
  EXPECT_EQ(ExtensionDer(cert, TAuditIDNid()), std::string("\x16\x06TAudit"));
  EXPECT_EQ(Identifier(cert), "TAudit");
  EXPECT_EQ(X509_check_ca(cert), 1);

  int days = 0, seconds = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);
}

TEST(MakeCACert, EveryCertificateGetsItsOwnRandomSerialUnlessOneIsGiven) {
  // Also: the identifier extension is registered once, so that every
  // certificate made in one process carries it, not only the first.
  std::set<std::string> serials;
  for (int i = 0; i < 3; ++i) {
    CA ca = MakeCA();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(ca.certificate.get());
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_EQ(BN_num_bits(number), 159);
    EXPECT_FALSE(BN_is_negative(number));
    char* hex = BN_bn2hex(number);
    serials.insert(hex);
    OPENSSL_free(hex);
    BN_free(number);
    EXPECT_EQ(Identifier(ca.certificate.get()), "TAudit");
    X509Ptr app = Issue(ca, "QuilInst");
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(app.get()), serial), 0);
  }
  EXPECT_EQ(serials.size(), 3u);

  CA given = MakeCA(0x27051977);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(given.certificate.get())), 0x27051977);
}

TEST(MakeCACert, RefusedKeyLengthHandsNothingOut) {
  X509Ptr certificate;
  EVPKeyPtr key;
  EXPECT_FALSE(MakeCACert(&certificate, &key, 100, {}, TEN_YEARS));
  EXPECT_EQ(certificate, nullptr);
  EXPECT_EQ(key, nullptr);
}

TEST(MakeAppRequest, RequestsTheFourExtensionsInOrder) {
  X509ReqPtr request;
  EVPKeyPtr key;
  ASSERT_TRUE(MakeAppRequest(&request, &key, TEST_BITS, "QuilInst"));
  EXPECT_EQ(Oneline(X509_REQ_get_subject_name(request.get())), "/C=US/CN=QuilInst");
  EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
  X509ExtensionListPtr extensions(X509_REQ_get_extensions(request.get()));
  EXPECT_EQ(ExtensionNids(extensions.get()),
            (std::vector<int>{NID_key_usage, NID_subject_alt_name, NID_netscape_cert_type,
                              TAuditIDNid()}));
}

TEST(SignAppRequest, CarriesTheRequestAndTheCAsKeyIdentifier) {
  CA ca = MakeCA();
  X509Ptr app = Issue(ca, "QuilInst");
  ASSERT_NE(app, nullptr);
  X509* cert = app.get();
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(Oneline(X509_get_subject_name(cert)), "/C=US/CN=QuilInst");
  EXPECT_EQ(Oneline(X509_get_issuer_name(cert)), "/C=US/CN=Brennick Tessal Audit");
  EXPECT_EQ(ExtensionNids(X509_get0_extensions(cert)),
            (std::vector<int>{NID_key_usage, NID_subject_alt_name, NID_netscape_cert_type,
                              TAuditIDNid(), NID_authority_key_identifier}));
  EXPECT_EQ(Criticality(cert), (std::vector<int>{1, 0, 0, 0, 0}));
  EXPECT_EQ(Identifier(cert), "QuilInst");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert, ca.key.get()), 1);
  ASSERT_NE(X509_get0_authority_key_id(cert), nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert),
                                  X509_get0_subject_key_id(ca.certificate.get())),
            0);
  EXPECT_EQ(X509_check_issued(ca.certificate.get(), cert), X509_V_OK);
}

TEST(SignAppRequest, NameIsTakenAsItStandsNotAsExtensionDirectives) {
  CA ca = MakeCA();
  X509Ptr app = Issue(ca, "critical,DER:01:02");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(Identifier(app.get()), "critical,DER:01:02");
  EXPECT_EQ(X509_EXTENSION_get_critical(
                X509_get_ext(app.get(), X509_get_ext_by_NID(app.get(), TAuditIDNid(), -1))),
            0);
}

TEST(SignAppRequest, TheCAsKeyIdentifierReplacesOneTheRequestBrings) {
  CA ca = MakeCA();
  EVPKeyPtr key = GenerateRSAKey(TEST_BITS);
  X509ReqPtr request(X509_REQ_new());
  X509_REQ_set_pubkey(request.get(), key.get());
  AUTHORITY_KEYID* forged = AUTHORITY_KEYID_new();
  forged->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(forged->keyid, reinterpret_cast<const unsigned char*>("forged"), 6);
  X509ExtensionListPtr list(sk_X509_EXTENSION_new_null());
  sk_X509_EXTENSION_push(list.get(), X509V3_EXT_i2d(NID_authority_key_identifier, 0, forged));
  AUTHORITY_KEYID_free(forged);
  X509_REQ_add_extensions(request.get(), list.get());
  X509_REQ_sign(request.get(), key.get(), EVP_sha256());

  X509Ptr app;
  ASSERT_TRUE(SignAppRequest(request.get(), &app, ca.certificate.get(), ca.key.get(), {},
                             TEN_YEARS));
  EXPECT_EQ(ExtensionNids(X509_get0_extensions(app.get())),
            (std::vector<int>{NID_authority_key_identifier}));
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(app.get()),
                                  X509_get0_subject_key_id(ca.certificate.get())),
            0);
}

TEST(SignAppRequest, RefusesWhatItCannotVouchFor) {
  CA ca = MakeCA();
  CA other = MakeCA();
  X509ReqPtr good;
  EVPKeyPtr goodKey;
  ASSERT_TRUE(MakeAppRequest(&good, &goodKey, TEST_BITS, "QuilInst"));

  // Signed with one key, carrying another.
  X509ReqPtr swapped;
  EVPKeyPtr swappedKey;
  ASSERT_TRUE(MakeAppRequest(&swapped, &swappedKey, TEST_BITS, "QuilInst"));
  X509_REQ_set_pubkey(swapped.get(), goodKey.get());

  X509ReqPtr keyless(X509_REQ_new());

  const struct {
    const char* name;
    X509_REQ* request;
    EVP_PKEY* caKey;
    const char* message;
  } cases[] = {
      {"signature of another key", swapped.get(), ca.key.get(), "Signature does not match\n"},
      {"no public key", keyless.get(), ca.key.get(), "Could not unpack public key\n"},
      {"key of another CA", good.get(), other.key.get(),
       "CA private key does not match CA certificate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr certificate;
    testing::internal::CaptureStdout();
    bool issued =
        SignAppRequest(c.request, &certificate, ca.certificate.get(), c.caKey, {}, TEN_YEARS);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_FALSE(issued);
    EXPECT_EQ(certificate, nullptr);
  }
  ERR_clear_error();
}

TEST(LoadCertificates, EveryCertificateOfAFileJoinsTheStore) {
  TempDir dir;
  CA cas[3] = {MakeCA(), MakeCA(), MakeCA()};
  std::string chain;
  for (CA& ca : cas) chain += CertificatePem(ca.certificate.get());
  WriteFile(dir / "chain.pem", chain);

  X509StorePtr store(X509_STORE_new());
  ERR_clear_error();
  X509Ptr first = LoadCertificates(store.get(), dir / "chain.pem");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(X509_cmp(first.get(), cas[0].certificate.get()), 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 3);
  // Reading ran into the end of the file; that error is not left behind.
  EXPECT_EQ(ERR_peek_error(), 0u);

  X509Ptr alone = LoadCertificates(nullptr, dir / "chain.pem");
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(X509_cmp(alone.get(), cas[0].certificate.get()), 0);
  EXPECT_EQ(LoadCertificates(store.get(), dir / "missing.pem"), nullptr);
}

TEST(LoadCertificates, OneCertificateFromText) {
  CA ca = MakeCA();
  std::string text = CertificatePem(ca.certificate.get());
  X509StorePtr store(X509_STORE_new());
  X509Ptr loaded = LoadCertificates(store.get(), std::span<const char>(text));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(X509_cmp(loaded.get(), ca.certificate.get()), 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), 1);
  EXPECT_EQ(LoadCertificates(nullptr, std::span<const char>(text.data(), 40)), nullptr);
  ERR_clear_error();
}

TEST(PemTexts, KeyIsAnUnencryptedRSAKeyThatReadsBack) {
  CA ca = MakeCA();
  std::string pem = PrivateKeyPem(ca.key.get());
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
  TempDir dir;
  WriteFile(dir / "key.pem", pem);
  EVPKeyPtr key = LoadPrivateKey(dir / "key.pem");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), ca.key.get()), 1);
}

TEST(MakeAppRequest, OpenSSLCommandLineAcceptsTheRequest) {
  X509ReqPtr request;
  EVPKeyPtr key;
  ASSERT_TRUE(MakeAppRequest(&request, &key, TEST_BITS, "QuilInst"));
  TempDir dir;
  BIOPtr file(BIO_new_file((dir / "request.pem").c_str(), "w"));
  ASSERT_TRUE(PEM_write_bio_X509_REQ(file.get(), request.get()));
  file.reset();
  RunResult verified = RunProgram({"openssl", "req", "-in", dir / "request.pem", "-verify", "-noout"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE((verified.out + verified.err).find("verify OK"), std::string::npos);

  RunResult text = RunProgram({"openssl", "req", "-in", dir / "request.pem", "-noout", "-text"});
  EXPECT_NE(text.out.find("Subject: C = US, CN = QuilInst"), std::string::npos);
  EXPECT_NE(text.out.find("email:tesscert@localhost"), std::string::npos);
}

}  // namespace
