// libcrypto bound on its first use, for a program that should not map it before it first needs
// it: Tidewell at rest never enrolled, or enrolled with its key untouched, uses nothing of it.
// Linked as objects into such a program, these definitions take every libcrypto call the
// program's code makes, so the linker (--as-needed) leaves libcrypto out of its needed
// libraries. The first call loads it with dlopen; each call then goes on to the library's own
// function. libcurl's libssl, loaded on the first exchange, brings the same library, which the
// loader then maps once.
//
// A new libcrypto call in the program's code needs its line here (its result, name, parameters
// and arguments, as the library's header declares them; the compiler holds the two alike);
// without one the program links libcrypto at start again, which the test of the built program's
// needed libraries reports.
//
// The binding is all or nothing: a library that cannot be loaded, or that lacks one of the
// functions, is refused as a whole, said once on standard error. Then every call fails the way
// libcrypto reports a failure (a null object, 0 for "failed" or "no error", nothing done).
#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "OVLibraryBinding.h"

namespace {

// The name the distribution's runtime package installs (OpenSSL 3).
constexpr const char* kLibcrypto = "libcrypto.so.3";

// Every function the program calls but these two, which are written out below: result, name,
// parameters, arguments.
#define OV_CRYPTO_FUNCTIONS(X)                                                                     \
  X(void, ASN1_OBJECT_free, (ASN1_OBJECT * a), (a))                                                \
  X(ASN1_STRING_TABLE*, ASN1_STRING_TABLE_get, (int nid), (nid))                                   \
  X(void, ASN1_STRING_free, (ASN1_STRING * a), (a))                                                \
  X(const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING* x), (x))                      \
  X(int, ASN1_STRING_length, (const ASN1_STRING* x), (x))                                          \
  X(int, ASN1_STRING_to_UTF8, (unsigned char** out, const ASN1_STRING* in), (out, in))             \
  X(int, ASN1_TIME_compare, (const ASN1_TIME* a, const ASN1_TIME* b), (a, b))                      \
  X(int, ASN1_mbstring_ncopy,                                                                      \
    (ASN1_STRING * *out, const unsigned char* in, int len, int inform, unsigned long mask,         \
     long minsize, long maxsize),                                                                  \
    (out, in, len, inform, mask, minsize, maxsize))                                                \
  X(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))             \
  X(void, BIO_free_all, (BIO * a), (a))                                                            \
  X(BIO*, BIO_new, (const BIO_METHOD* type), (type))                                               \
  X(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))                                 \
  X(const BIO_METHOD*, BIO_s_mem, (), ())                                                          \
  X(void, BN_free, (BIGNUM * a), (a))                                                              \
  X(BIGNUM*, BN_new, (), ())                                                                       \
  X(int, BN_set_word, (BIGNUM * a, unsigned long w), (a, w))                                       \
  X(void, CMS_ContentInfo_free, (CMS_ContentInfo * a), (a))                                        \
  X(CMS_ContentInfo*, CMS_sign,                                                                    \
    (X509 * signcert, EVP_PKEY * pkey, STACK_OF(X509) * certs, BIO * data, unsigned int flags),    \
    (signcert, pkey, certs, data, flags))                                                          \
  X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))                 \
  X(void, ERR_clear_error, (), ())                                                                 \
  X(unsigned long, ERR_get_error, (), ())                                                          \
  X(int, ERR_pop_to_mark, (), ())                                                                  \
  X(int, ERR_set_mark, (), ())                                                                     \
  X(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))                                          \
  X(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())                                                   \
  X(EVP_CIPHER*, EVP_CIPHER_fetch,                                                                 \
    (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),                           \
    (ctx, algorithm, properties))                                                                  \
  X(void, EVP_CIPHER_free, (EVP_CIPHER * cipher), (cipher))                                        \
  X(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),               \
    (ctx, out, outl))                                                                              \
  X(int, EVP_EncryptInit_ex,                                                                       \
    (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,       \
     const unsigned char* iv),                                                                     \
    (ctx, cipher, impl, key, iv))                                                                  \
  X(int, EVP_EncryptUpdate,                                                                        \
    (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),       \
    (ctx, out, outl, in, inl))                                                                     \
  X(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),    \
    (ctx, algorithm, properties))                                                                  \
  X(void, EVP_MD_free, (EVP_MD * md), (md))                                                        \
  X(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))                                          \
  X(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_id, (int id, ENGINE* e), (id, e))                              \
  X(int, EVP_PKEY_CTX_set1_rsa_keygen_pubexp, (EVP_PKEY_CTX * ctx, BIGNUM * pubexp),               \
    (ctx, pubexp))                                                                                 \
  X(int, EVP_PKEY_CTX_set_rsa_keygen_bits, (EVP_PKEY_CTX * ctx, int bits), (ctx, bits))            \
  X(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))                                                \
  X(int, EVP_PKEY_keygen, (EVP_PKEY_CTX * ctx, EVP_PKEY * *ppkey), (ctx, ppkey))                   \
  X(int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * ctx), (ctx))                                        \
  X(int, EVP_PKEY_up_ref, (EVP_PKEY * pkey), (pkey))                                               \
  X(const EVP_CIPHER*, EVP_aes_256_ecb, (), ())                                                    \
  X(const EVP_MD*, EVP_sha1, (), ())                                                               \
  X(const EVP_MD*, EVP_sha256, (), ())                                                             \
  X(const EVP_MD*, EVP_sha384, (), ())                                                             \
  X(const EVP_MD*, EVP_sha512, (), ())                                                             \
  X(unsigned char*, HMAC,                                                                          \
    (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,                \
     size_t data_len, unsigned char* md, unsigned int* md_len),                                    \
    (evp_md, key, key_len, data, data_len, md, md_len))                                            \
  X(ASN1_OBJECT*, OBJ_dup, (const ASN1_OBJECT* a), (a))                                            \
  X(int, OBJ_new_nid, (int num), (num))                                                            \
  X(const char*, OBJ_nid2ln, (int n), (n))                                                         \
  X(ASN1_OBJECT*, OBJ_nid2obj, (int n), (n))                                                       \
  X(const char*, OBJ_nid2sn, (int n), (n))                                                         \
  X(int, OBJ_obj2nid, (const ASN1_OBJECT* o), (o))                                                 \
  X(ASN1_OBJECT*, OBJ_txt2obj, (const char* s, int no_name), (s, no_name))                         \
  X(int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings),              \
    (opts, settings))                                                                              \
  X(OPENSSL_STACK*, OPENSSL_sk_new_null, (), ())                                                   \
  X(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, void (*func)(void*)), (st, func))              \
  X(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data), (st, data))                      \
  X(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * out, EVP_PKEY * *x, pem_password_cb * cb, void* u), \
    (out, x, cb, u))                                                                               \
  X(X509*, PEM_read_bio_X509, (BIO * out, X509 * *x, pem_password_cb * cb, void* u),               \
    (out, x, cb, u))                                                                               \
  X(int, PEM_write_bio_PrivateKey,                                                                 \
    (BIO * out, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,     \
     pem_password_cb* cb, void* u),                                                                \
    (out, x, enc, kstr, klen, cb, u))                                                              \
  X(int, PEM_write_bio_X509, (BIO * out, const X509* x), (out, x))                                 \
  X(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))                                    \
  X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))     \
  X(X509_EXTENSION*, X509V3_EXT_nconf_nid,                                                         \
    (CONF * conf, X509V3_CTX * ctx, int ext_nid, const char* value), (conf, ctx, ext_nid, value))  \
  X(void, X509_EXTENSION_free, (X509_EXTENSION * a), (a))                                          \
  X(X509_NAME_ENTRY*, X509_NAME_ENTRY_create_by_OBJ,                                               \
    (X509_NAME_ENTRY * *ne, const ASN1_OBJECT* obj, int type, const unsigned char* bytes,          \
     int len),                                                                                     \
    (ne, obj, type, bytes, len))                                                                   \
  X(void, X509_NAME_ENTRY_free, (X509_NAME_ENTRY * a), (a))                                        \
  X(ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY* ne), (ne))                     \
  X(int, X509_NAME_add_entry, (X509_NAME * name, const X509_NAME_ENTRY* ne, int loc, int set),     \
    (name, ne, loc, set))                                                                          \
  X(int, X509_NAME_entry_count, (const X509_NAME* name), (name))                                   \
  X(X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME* name, int loc), (name, loc))          \
  X(int, X509_REQ_add1_attr_by_NID,                                                                \
    (X509_REQ * req, int nid, int type, const unsigned char* bytes, int len),                      \
    (req, nid, type, bytes, len))                                                                  \
  X(int, X509_REQ_add_extensions, (X509_REQ * req, const STACK_OF(X509_EXTENSION) * ext),          \
    (req, ext))                                                                                    \
  X(void, X509_REQ_free, (X509_REQ * a), (a))                                                      \
  X(X509_NAME*, X509_REQ_get_subject_name, (const X509_REQ* req), (req))                           \
  X(X509_REQ*, X509_REQ_new, (), ())                                                               \
  X(int, X509_REQ_set_pubkey, (X509_REQ * x, EVP_PKEY * pkey), (x, pkey))                          \
  X(int, X509_REQ_set_version, (X509_REQ * x, long version), (x, version))                         \
  X(int, X509_REQ_sign, (X509_REQ * x, EVP_PKEY * pkey, const EVP_MD* md), (x, pkey, md))          \
  X(int, X509_check_private_key, (const X509* x509, const EVP_PKEY* pkey), (x509, pkey))           \
  X(void, X509_STORE_free, (X509_STORE * v), (v))                                                  \
  X(int, X509_STORE_load_file, (X509_STORE * ctx, const char* file), (ctx, file))                  \
  X(X509_STORE*, X509_STORE_new, (), ())                                                           \
  X(int, X509_STORE_set_flags, (X509_STORE * ctx, unsigned long flags), (ctx, flags))              \
  X(void, X509_free, (X509 * a), (a))                                                              \
  X(const ASN1_TIME*, X509_get0_notBefore, (const X509* x), (x))                                   \
  X(const ASN1_INTEGER*, X509_get0_serialNumber, (const X509* x), (x))                             \
  X(X509_NAME*, X509_get_issuer_name, (const X509* a), (a))                                        \
  X(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))                \
  X(int, i2d_CMS_ContentInfo, (const CMS_ContentInfo* a, unsigned char** out), (a, out))           \
  X(int, i2d_X509_REQ, (const X509_REQ* a, unsigned char** out), (a, out))

struct Libcrypto {
#define OV_CRYPTO_POINTER(result, name, parameters, arguments) decltype(&::name) name = nullptr;
  OV_CRYPTO_FUNCTIONS(OV_CRYPTO_POINTER)
  decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
  decltype(&::OPENSSL_cleanse) OPENSSL_cleanse = nullptr;
#undef OV_CRYPTO_POINTER
  // Why the library is not bound; empty once it is.
  std::string failure;
};

const Libcrypto& libcrypto() {
  // Never destroyed: calls still come at exit, from exit handlers and static destructors that
  // run in any order beside this table's own.
  static const Libcrypto& loaded = *new Libcrypto([] {
    Libcrypto library = ovu_bindLibrary<Libcrypto>(kLibcrypto, [](Libcrypto& table, auto bind) {
#define OV_CRYPTO_BIND(result, name, parameters, arguments) bind(table.name, #name);
      OV_CRYPTO_FUNCTIONS(OV_CRYPTO_BIND)
#undef OV_CRYPTO_BIND
      bind(table.ERR_error_string_n, "ERR_error_string_n");
      bind(table.OPENSSL_cleanse, "OPENSSL_cleanse");
    });
    // The platform layer has no log of its own; the console is where a program says what
    // keeps it from working at all.
    if (!library.failure.empty()) std::fprintf(stderr, "%s\n", library.failure.c_str());
    return library;
  }());
  return loaded;
}

// What a call answers when the library is not bound: libcrypto's own "failed" (null, 0).
template <typename Result>
Result unbound() {
  if constexpr (!std::is_void_v<Result>) return Result{};
}

}  // namespace

extern "C" {

#define OV_CRYPTO_FORWARD(result, name, parameters, arguments) \
  result name parameters {                                     \
    const auto function = libcrypto().name;                    \
    if (function == nullptr) return unbound<result>();         \
    return function arguments;                                 \
  }
OV_CRYPTO_FUNCTIONS(OV_CRYPTO_FORWARD)
#undef OV_CRYPTO_FORWARD

// Unbound, the text is the reason the library is not.
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  const Libcrypto& crypto = libcrypto();
  if (crypto.ERR_error_string_n != nullptr) return crypto.ERR_error_string_n(e, buf, len);
  if (len > 0) std::snprintf(buf, len, "%s", crypto.failure.c_str());
}

// Wiping needs no library.
void OPENSSL_cleanse(void* ptr, size_t len) {
  const Libcrypto& crypto = libcrypto();
  if (crypto.OPENSSL_cleanse != nullptr) return crypto.OPENSSL_cleanse(ptr, len);
  ::explicit_bzero(ptr, len);
}

}  // extern "C"
