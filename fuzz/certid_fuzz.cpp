// The identifier extension of a client certificate (DER).
#include <openssl/x509.h>

#include "fuzz.h"
#include "taudit/certid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  X509* certificate = d2i_X509(nullptr, &p, long(size));
  if (!certificate) return 0;
  char identifier[64];
  GetCertIdentifier(certificate, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME, identifier,
                    sizeof identifier);
  X509_free(certificate);
  return 0;
}
