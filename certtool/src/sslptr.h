// Owning handles for the OpenSSL objects the certificate tool makes, so that
// every early return frees what was made so far.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

template <auto Free>
struct SSLFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, SSLFree<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, SSLFree<X509_REQ_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, SSLFree<X509_EXTENSION_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, SSLFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, SSLFree<X509_STORE_CTX_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, SSLFree<EVP_PKEY_free>>;
using EVPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, SSLFree<EVP_PKEY_CTX_free>>;
using BIOPtr = std::unique_ptr<BIO, SSLFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, SSLFree<BN_free>>;

inline void FreeExtensionList(STACK_OF(X509_EXTENSION) * list) {
  sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}
using X509ExtensionListPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), SSLFree<FreeExtensionList>>;
