// The yardstick of a Beaconer launch: a C++ program that links every shared library Beaconer
// links (OpenSSL, libcurl, libplist, libsystemd) and does nothing else. Given a file, it reads it
// as a property list with libplist and writes it back in the binary form beside itself: the
// library's own cost of the read and write that a change of the package registry needs.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <curl/curl.h>
#include <plist/plist.h>
#include <systemd/sd-bus.h>

namespace {

bool readAndWrite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(content.data(), static_cast<uint32_t>(content.size()), &root);
  if (!in || root == nullptr) return false;
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  if (bytes == nullptr) return false;
  const std::string written = path + ".written";
  FILE* file = std::fopen(written.c_str(), "wb");
  const bool stored = file != nullptr && std::fwrite(bytes, 1, length, file) == length;
  if (file != nullptr) std::fclose(file);
  plist_to_bin_free(bytes);
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  // Touching each library keeps it linked, as it is in Beaconer.
  if (OpenSSL_version_num() == 0 || TLS_client_method() == nullptr) std::cerr << "no OpenSSL\n";
  if (curl_version_info(CURLVERSION_NOW) == nullptr) std::cerr << "no libcurl\n";
  plist_free(plist_new_dict());
  sd_bus_error unused = SD_BUS_ERROR_NULL;
  sd_bus_error_free(&unused);
  if (argc > 1 && !readAndWrite(argv[1])) {
    std::cerr << "cannot read and write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
