// A program whose exit handler calls into libcurl bound on first use after the binding was
// made, as a program's static destructors and exit handlers may: the handler was registered
// first, so it runs after everything registered since. It prints what the binding answers then
// ("at exit: <curl_easy_strerror's text>"); the test starts it with a libcurl.so.4 that cannot be
// loaded, whose answer is the loader's reason.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

namespace {

void sayAtExit() { std::printf("at exit: %s\n", curl_easy_strerror(CURLE_FAILED_INIT)); }

}  // namespace

int main() {
  std::atexit(sayAtExit);
  std::printf("bound: %s\n", curl_easy_strerror(CURLE_FAILED_INIT));
  return 0;
}
