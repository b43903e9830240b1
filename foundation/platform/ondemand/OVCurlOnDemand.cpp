// libcurl and libssl bound on their first use, for a program that should not load them (nor the
// dozen libraries libcurl brings: GnuTLS, Kerberos, LDAP, ...) before it makes its first
// exchange. Linked as objects into such a program, these definitions take every call the
// platform layer makes, so the linker (--as-needed) leaves libcurl and libssl out of the
// program's needed libraries. The first call loads them with dlopen; each call then goes on to
// the library's own function.
//
// A new libcurl call in the platform layer needs its forwarding function here (and its name in
// OV_CURL_FUNCTIONS); without one the program links libcurl at start again, which a test of
// the built program's needed libraries reports.
//
// The binding is all or nothing: a library that cannot be loaded, or that lacks one of the
// functions, is refused as a whole. Then every call fails the way libcurl reports a failure
// (no handle, CURLE_FAILED_INIT), and curl_easy_strerror gives the loader's reason for any
// code, so the transport's first set-up error names it.
//
// Reading a URL is apart: it needs neither libcurl's global set-up nor the transport, and a
// program at rest reads URLs (the server it shows, a page it may show) long before, or without
// ever, making an exchange. Each URL handle therefore holds libcurl open only while it lives;
// when the last one is cleaned up and no exchange has bound libcurl, the loader unmaps libcurl
// and the libraries it brought again.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <string>

#include "OVLibraryBinding.h"

namespace {

// The name the distribution's runtime package installs (libcurl4, the OpenSSL flavour the TLS
// set-up is written for).
constexpr const char* kLibcurl = "libcurl.so.4";

// Every function the platform layer calls. The SSL_CTX_ ones are libssl's, found through
// libcurl's own dependencies, so they are the libssl that this libcurl uses.
#define OV_CURL_FUNCTIONS(X)  \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_reset)          \
  X(curl_easy_perform)        \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_strerror)       \
  X(curl_free)                \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_wakeup)        \
  X(curl_multi_info_read)     \
  X(curl_multi_strerror)      \
  X(curl_share_init)          \
  X(curl_share_cleanup)       \
  X(curl_share_setopt)        \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_url)                 \
  X(curl_url_cleanup)         \
  X(curl_url_get)             \
  X(curl_url_set)             \
  X(SSL_CTX_set1_cert_store)  \
  X(SSL_CTX_set_cert_cb)      \
  X(SSL_CTX_use_certificate)  \
  X(SSL_CTX_use_PrivateKey)

struct Libcurl {
#define OV_CURL_POINTER(name) decltype(&::name) name = nullptr;
  OV_CURL_FUNCTIONS(OV_CURL_POINTER)
#undef OV_CURL_POINTER
  // Why the library is not bound; empty once it is.
  std::string failure;
};

const Libcurl& libcurl() {
  // Never destroyed: calls still come at exit, from exit handlers and static destructors that
  // run in any order beside this table's own.
  static const Libcurl& loaded =
      *new Libcurl(ovu_bindLibrary<Libcurl>(kLibcurl, [](Libcurl& table, auto bind) {
#define OV_CURL_BIND(name) bind(table.name, #name);
        OV_CURL_FUNCTIONS(OV_CURL_BIND)
#undef OV_CURL_BIND
      }));
  return loaded;
}

// The library while something already holds it (the transport's binding or a URL handle), held
// once more for as long as this lives; null when nothing holds it, and then it stays unloaded.
class LoadedLibcurl {
 public:
  LoadedLibcurl() : library_(::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {}
  ~LoadedLibcurl() {
    if (library_ != nullptr) ::dlclose(library_);
  }
  LoadedLibcurl(const LoadedLibcurl&) = delete;
  LoadedLibcurl& operator=(const LoadedLibcurl&) = delete;

  void* get() const { return library_; }

 private:
  void* library_;
};

// The function `name` of `library`; null without a library or without the function.
template <typename Function>
Function functionOf(void* library, const char* name) {
  return library != nullptr ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
}

// libssl's own function. These definitions take every call of the program's own code, so a
// program that links libssl itself (a test's TLS server) calls them too: such a caller gets the
// libssl already in the process's global scope, and libcurl stays unloaded. Without one (the
// program links no libssl), the caller is libcurl's TLS set-up, and the function is the one of
// the libssl that libcurl brought.
template <typename Function>
Function libsslFunction(const char* name, Function Libcurl::*bound) {
  if (void* global = ::dlsym(RTLD_NEXT, name)) return reinterpret_cast<Function>(global);
  return libcurl().*bound;
}

}  // namespace

// The signatures are libcurl's own. Their last named parameter is an enumeration whose values
// all fit an int, so the variable arguments start after it as libcurl's own functions expect;
// clang warns about enumerations before "..." in general.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const Libcurl& curl = libcurl();
  return curl.curl_global_init ? curl.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Libcurl& curl = libcurl();
  return curl.curl_easy_init ? curl.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (libcurl().curl_easy_cleanup) libcurl().curl_easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (libcurl().curl_easy_reset) libcurl().curl_easy_reset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  const Libcurl& curl = libcurl();
  return curl.curl_easy_perform ? curl.curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

// The value's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Libcurl& curl = libcurl();
  if (!curl.curl_easy_setopt) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl.curl_easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl.curl_easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl.curl_easy_setopt(handle, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl.curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = curl.curl_easy_setopt(handle, option, va_arg(arguments, curl_blob*));
  }
  va_end(arguments);
  return result;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Libcurl& curl = libcurl();
  if (!curl.curl_easy_getinfo) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode result = curl.curl_easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  const Libcurl& curl = libcurl();
  return curl.curl_easy_strerror ? curl.curl_easy_strerror(code) : curl.failure.c_str();
}

// What libcurl hands out comes from a handle or a binding that still holds the library.
void curl_free(void* pointer) {
  if (pointer == nullptr) return;
  const LoadedLibcurl library;
  const auto release = functionOf<decltype(&::curl_free)>(library.get(), "curl_free");
  if (release) release(pointer);
}

CURLM* curl_multi_init() {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_init ? curl.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_cleanup ? curl.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_add_handle ? curl.curl_multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_remove_handle ? curl.curl_multi_remove_handle(multi, handle)
                                       : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_perform ? curl.curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeoutMs,
                          int* ready) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_poll ? curl.curl_multi_poll(multi, extra, count, timeoutMs, ready)
                              : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_wakeup ? curl.curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_info_read ? curl.curl_multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Libcurl& curl = libcurl();
  return curl.curl_multi_strerror ? curl.curl_multi_strerror(code) : curl.failure.c_str();
}

CURLSH* curl_share_init() {
  const Libcurl& curl = libcurl();
  return curl.curl_share_init ? curl.curl_share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const Libcurl& curl = libcurl();
  return curl.curl_share_cleanup ? curl.curl_share_cleanup(share) : CURLSHE_INVALID;
}

// What to share and what not are numbers (int); the lock functions are functions; anything else
// is a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Libcurl& curl = libcurl();
  if (!curl.curl_share_setopt) return CURLSHE_INVALID;
  va_list arguments;
  va_start(arguments, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = curl.curl_share_setopt(share, option, va_arg(arguments, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    result = curl.curl_share_setopt(share, option, va_arg(arguments, void (*)()));
  } else {
    result = curl.curl_share_setopt(share, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Libcurl& curl = libcurl();
  return curl.curl_slist_append ? curl.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (libcurl().curl_slist_free_all) libcurl().curl_slist_free_all(list);
}

// Each handle holds the library once (the loader counts the holds); a handle that cannot be
// made holds nothing.
CURLU* curl_url() {
  void* library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  const auto make = functionOf<decltype(&::curl_url)>(library, "curl_url");
  CURLU* url = make ? make() : nullptr;
  if (url == nullptr) ::dlclose(library);
  return url;
}

void curl_url_cleanup(CURLU* url) {
  if (url == nullptr) return;
  const LoadedLibcurl library;
  if (library.get() == nullptr) return;
  const auto cleanup = functionOf<decltype(&::curl_url_cleanup)>(library.get(), "curl_url_cleanup");
  if (cleanup) cleanup(url);
  // The hold the handle took when it was made.
  ::dlclose(library.get());
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  const LoadedLibcurl library;
  const auto get = functionOf<decltype(&::curl_url_get)>(library.get(), "curl_url_get");
  return get ? get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const LoadedLibcurl library;
  const auto set = functionOf<decltype(&::curl_url_set)>(library.get(), "curl_url_set");
  return set ? set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

// The CA bundle's shared trust store; called from libcurl's TLS set-up, as the next ones.
void SSL_CTX_set1_cert_store(SSL_CTX* context, X509_STORE* store) {
  static const auto setStore =
      libsslFunction("SSL_CTX_set1_cert_store", &Libcurl::SSL_CTX_set1_cert_store);
  if (setStore) setStore(context, store);
}

// Called from libcurl's TLS set-up only, so libcurl is bound by then.
void SSL_CTX_set_cert_cb(SSL_CTX* context, int (*callback)(SSL*, void*), void* argument) {
  static const auto setCertificateCallback =
      libsslFunction("SSL_CTX_set_cert_cb", &Libcurl::SSL_CTX_set_cert_cb);
  if (setCertificateCallback) setCertificateCallback(context, callback, argument);
}

// The client identity handed over decoded; called from libcurl's TLS set-up too.
int SSL_CTX_use_certificate(SSL_CTX* context, X509* certificate) {
  static const auto useCertificate =
      libsslFunction("SSL_CTX_use_certificate", &Libcurl::SSL_CTX_use_certificate);
  return useCertificate ? useCertificate(context, certificate) : 0;
}

int SSL_CTX_use_PrivateKey(SSL_CTX* context, EVP_PKEY* key) {
  static const auto usePrivateKey =
      libsslFunction("SSL_CTX_use_PrivateKey", &Libcurl::SSL_CTX_use_PrivateKey);
  return usePrivateKey ? usePrivateKey(context, key) : 0;
}

}  // extern "C"
