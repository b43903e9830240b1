// One exchange on libcurl bound on first use, as Tidewell makes its first: prints how it
// ended ("completed <code> <description>") and gives 0 once its completion ran, 3 when none
// ran in time. The tests start it with stand-ins for libcurl.so.4 on the loader's path.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "foundation/net/OVHTTPSession.h"

int main() {
  OVHTTPSession session(OVHTTPSession::Configuration{});
  OVURLRequest request;
  // Nothing listens on the discard port: with a usable libcurl the exchange fails to connect.
  request.url = "https://127.0.0.1:9/";
  auto ended = std::make_shared<std::promise<OVHTTPTaskResult>>();
  session.dataTask(request,
                   [ended](OVHTTPTaskResult result) { ended->set_value(std::move(result)); });
  std::future<OVHTTPTaskResult> result = ended->get_future();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::printf("no completion\n");
    return 3;
  }
  const OVHTTPTaskResult outcome = result.get();
  std::printf("completed %ld %s\n", outcome.error ? outcome.error->code : 0L,
              outcome.error ? outcome.error->description.c_str() : "");
  return 0;
}
