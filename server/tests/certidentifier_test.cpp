// GetCertIdentifier on certificates made here: the IA5String value comes
// back; anything else, and a value that does not fit, gives 0 and an empty
// buffer (a name is refused, never cut).
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "tlsserver.h"

namespace {

// A self-signed certificate whose identifier extension holds `value` as the
// DER string of type `type` (0: no extension).
X509* Certificate(int type, const std::string& value) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  if (type) {
    RegisterIdentifierExtension();
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    ASN1_STRING_set(s, value.data(), int(value.size()));
    ASN1_TYPE* any = ASN1_TYPE_new();
    ASN1_TYPE_set1(any, type, s);
    unsigned char* der = nullptr;
    int n = i2d_ASN1_TYPE(any, &der);
    ASN1_TYPE_free(any);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, der, n);
    X509_EXTENSION* ext =
        X509_EXTENSION_create_by_OBJ(nullptr, OBJ_txt2obj(IDENTIFIER_EXTENSION_OID, 1), 0, data);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    OPENSSL_free(der);
    ASN1_STRING_free(s);
  }
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

std::string Identifier(X509* cert, size_t capacity, int* result) {
  char buffer[128] = "x";
  *result = GetCertIdentifier(cert, IDENTIFIER_EXTENSION_OID, IDENTIFIER_EXTENSION_SN, IDENTIFIER_EXTENSION_LN,
                              buffer, capacity);
  return buffer;
}

TEST(GetCertIdentifier, ReadsOnlyWholeIA5Strings) {
  struct Case {
    const char* why;
    int type;
    std::string value;
    size_t capacity;
    int result;
    std::string text;
  } cases[] = {
      {"an application name", V_ASN1_IA5STRING, "QuilInst", 64, 1, "QuilInst"},
      {"63 characters fit 64 bytes", V_ASN1_IA5STRING, std::string(63, 'a'), 64, 1, std::string(63, 'a')},
      {"64 characters are refused", V_ASN1_IA5STRING, std::string(64, 'a'), 64, 0, ""},
      {"a UTF8String", V_ASN1_UTF8STRING, "QuilInst", 64, 0, ""},
      {"a NUL inside", V_ASN1_IA5STRING, std::string("Quil\0Inst", 9), 64, 0, ""},
      {"no extension", 0, "", 64, 0, ""},
  };
  for (const Case& c : cases) {
    X509* cert = Certificate(c.type, c.value);
    int result = -1;
    EXPECT_EQ(Identifier(cert, c.capacity, &result), c.text) << c.why;
    EXPECT_EQ(result, c.result) << c.why;
    X509_free(cert);
  }
  EXPECT_EQ(GetCertIdentifier(nullptr, IDENTIFIER_EXTENSION_OID, IDENTIFIER_EXTENSION_SN, IDENTIFIER_EXTENSION_LN,
                              nullptr, 64),
            0);
}

}  // namespace
