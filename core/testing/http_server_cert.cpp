/*
 * Builds a self-signed certificate and its private key in memory and returns both as PEM text.
 * make_identity creates the key, fills in the certificate, signs it and writes both out through
 * pem_of. Results are tested with check, which throws, and the unique_ptr aliases then free what
 * was built so far. self_signed_identity runs this once and returns the same object on later
 * calls.
 */
#include "core/testing/http_server_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qb::testing {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  // The context names `cert` as both issuer and subject, as fits a self-signed certificate, and
  // has no configuration database.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends.
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied out before `bio` is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

TlsIdentity make_identity() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  check(X509_set_version(x, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1, "serial");
  // Starting an hour in the past tolerates clocks that run slightly behind.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr, "validity");
  check(X509_set_pubkey(x, key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                   0) == 1,
        "name");
  check(X509_set_issuer_name(x, name) == 1, "issuer");
  add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers every field set above; X509_sign returns the
  // signature's length, hence `> 0`.
  check(X509_sign(x, key.get(), EVP_sha256()) > 0, "signature");
  return {
      pem_of([&](BIO* b) { return PEM_write_bio_X509(b, x); }),
      pem_of([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

}  // namespace

const TlsIdentity& self_signed_identity() {
  // If make_identity throws, the static stays uninitialized and the next call tries again.
  static const TlsIdentity identity = make_identity();
  return identity;
}

}  // namespace qb::testing
