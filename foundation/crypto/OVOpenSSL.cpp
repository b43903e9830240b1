#include "foundation/crypto/OVOpenSSL.h"

#include <openssl/err.h>

std::string ovu_takeOpenSSLErrors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}
