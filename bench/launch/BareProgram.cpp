// The yardsticks of a Beaconer launch: a C++ program that links the same OpenSSL libraries and
// does nothing else, and (built with OV_BARE_WITH_CURL) the same linking libcurl as well, which
// shows what loading libcurl and the libraries it needs costs on its own.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <iostream>

#ifdef OV_BARE_WITH_CURL
#include <curl/curl.h>
#endif

int main() {
  // Touching each library keeps it linked, as it is in Beaconer.
  if (OpenSSL_version_num() == 0 || TLS_client_method() == nullptr) std::cerr << "no OpenSSL\n";
#ifdef OV_BARE_WITH_CURL
  if (curl_version_info(CURLVERSION_NOW) == nullptr) std::cerr << "no libcurl\n";
#endif
  return 0;
}
