// The identifier extension's registration and reader, and the location of the
// installation's default pairs (see certid.h).
#include "taudit/certid.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "taudit/osl.h"

namespace {

// Guards the find-or-create of objects: two threads that both miss the lookup
// would otherwise both create the object, and the second creation fails.
std::mutex objectRegistryLock;

int FindOrCreateObject(const char* oid, const char* shortName, const char* longName) {
  std::lock_guard<std::mutex> lock(objectRegistryLock);
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  if (!object) return NID_undef;
  int nid = OBJ_obj2nid(object);
  ASN1_OBJECT_free(object);
  if (nid == NID_undef) nid = OBJ_create(oid, shortName, longName);
  return nid;
}

// The text of a DER IA5String that fills `der` exactly, or false.
bool DecodeIA5Text(const unsigned char* der, long length, std::string* text) {
  const unsigned char* p = der;
  ERR_set_mark();
  ASN1_IA5STRING* value = d2i_ASN1_IA5STRING(nullptr, &p, length);
  ERR_pop_to_mark();
  if (!value) return false;
  bool whole = p == der + length;
  const unsigned char* bytes = ASN1_STRING_get0_data(value);
  int count = ASN1_STRING_length(value);
  bool ascii = true;
  for (int i = 0; i < count; ++i) ascii = ascii && bytes[i] != 0 && bytes[i] < 0x80;
  if (whole && ascii) text->assign(reinterpret_cast<const char*>(bytes), size_t(count));
  ASN1_IA5STRING_free(value);
  return whole && ascii;
}

}  // namespace

int TAuditIDNid() {
  static int nid = NID_undef;
  static std::once_flag once;
  std::call_once(once, [] {
    nid = FindOrCreateObject(TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME);
    if (nid != NID_undef && !X509V3_EXT_get_nid(nid) &&
        !X509V3_EXT_add_alias(nid, NID_netscape_comment))
      nid = NID_undef;
  });
  return nid;
}

int GetCertIdentifier(const X509* certificate, const char* oid, const char* shortName,
                      const char* longName, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = '\0';
  if (!certificate || !oid) return 0;
  int nid = strcmp(oid, TAUDIT_ID_OID) == 0 ? TAuditIDNid()
                                            : FindOrCreateObject(oid, shortName, longName);
  if (nid == NID_undef) return 0;
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return 0;
  const ASN1_OCTET_STRING* data =
      X509_EXTENSION_get_data(X509_get_ext(certificate, index));
  std::string text;
  if (!data || !DecodeIA5Text(ASN1_STRING_get0_data(data), ASN1_STRING_length(data), &text))
    return 0;
  OSLCopyText(buffer, capacity, text);
  return 1;
}

std::string TAuditCertDir() {
  const char* dir = getenv("TAUDIT_CERT_DIR");
  return dir && *dir ? dir : "/etc/opt/brennick/taudit/";
}

std::string TAuditDefaultCertPath(std::string_view fileName) {
  std::string path = TAuditCertDir();
  if (path.back() != '/') path += '/';
  path += fileName;
  return path;
}
