// The yardstick of a Beaconer launch: a program that links the shared libraries Beaconer links
// (the build links them whether or not a symbol is used) and does nothing else: no call into
// them, no stream library. Given a file, it reads it as a property list with libplist and writes
// it back in the binary form beside itself: the library's own cost of the read and write that a
// change of the package registry needs.
#include <cstdio>
#include <string>

#include <plist/plist.h>

namespace {

bool readFile(const char* path, std::string& content) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    content.append(buffer, got);
  }
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read;
}

bool readAndWrite(const char* path) {
  std::string content;
  if (!readFile(path, content)) return false;
  plist_t root = nullptr;
  plist_from_memory(content.data(), static_cast<uint32_t>(content.size()), &root);
  if (root == nullptr) return false;
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  if (bytes == nullptr) return false;
  const std::string written = std::string(path) + ".written";
  FILE* file = std::fopen(written.c_str(), "wb");
  bool stored = file != nullptr && std::fwrite(bytes, 1, length, file) == length;
  if (file != nullptr && std::fclose(file) != 0) stored = false;
  plist_to_bin_free(bytes);
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !readAndWrite(argv[1])) {
    std::fprintf(stderr, "cannot read and write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
