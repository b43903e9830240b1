// A program that binds libsystemd on first use, as Beaconer does, and sends a package signal in
// the session it was started in. It prints why the signal was not sent, or that it was, and
// whether libsystemd is loaded after it ("libsystemd loaded: yes" or "no"). In a session plainly
// without a bus the emitter answers without sd-bus, so a launch that sends signals there never
// loads libsystemd and the five libraries it brings.
#include <dlfcn.h>

#include <cstdio>

#include "foundation/platform/OVPackageSignals.h"

int main() {
  OVError error;
  const bool sent = ovu_sessionBusSignalEmitter()->emitSignal(kOVPackageDownloadingSignal, "Tool",
                                                              "com.example.tool", &error);
  std::printf("signal: %s\n", sent ? "sent" : error.description.c_str());
  const bool loaded = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr;
  std::printf("libsystemd loaded: %s\n", loaded ? "yes" : "no");
  return 0;
}
