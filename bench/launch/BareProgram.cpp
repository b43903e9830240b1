// The yardstick of a Beaconer launch: a C++ program linking the same OpenSSL libraries that does
// nothing else and exits. What a launch costs beyond it is Beaconer's own.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <iostream>

int main() {
  // Touching both libraries keeps them linked, as they are in Beaconer.
  if (OpenSSL_version_num() == 0 || TLS_client_method() == nullptr) std::cerr << "no OpenSSL\n";
  return 0;
}
