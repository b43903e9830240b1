// libsystemd's bus bound on its first use, for Beaconer: most launches send no signal on the
// session bus, and loading libsystemd at start (with libgcrypt, libgpg-error, libcap, liblzma
// and liblz4, which it brings) costs every launch the loader's work for six libraries. Linked as
// objects into the program, these definitions take every libsystemd call the program's code
// makes, so the linker (--as-needed) leaves libsystemd out of its needed libraries. The first
// call loads it with dlopen; each call then goes on to the library's own function.
//
// A new libsystemd call in the program's code needs its line here; without one the program
// links libsystemd at start again, which the test of the built program's needed libraries
// reports.
//
// The binding is all or nothing: a library that cannot be loaded, or that lacks one of the
// functions, is refused as a whole, said once on standard error. Then every call fails the way
// libsystemd reports a failure (a negative errno, here -ENOSYS; a null bus from an unref).
#include <errno.h>
#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <type_traits>

#include "OVLibraryBinding.h"

namespace {

// The name the distribution's runtime package installs.
constexpr const char* kLibsystemd = "libsystemd.so.0";

// Every function the program calls but sd_bus_emit_signal, whose arguments vary and which goes
// on to the library's sd_bus_emit_signalv: result, name, parameters, arguments.
#define OV_SYSTEMD_FUNCTIONS(X)                                                   \
  X(int, sd_bus_new, (sd_bus * *ret), (ret))                                      \
  X(int, sd_bus_open_user, (sd_bus * *ret), (ret))                                \
  X(int, sd_bus_set_address, (sd_bus * bus, const char* address), (bus, address)) \
  X(int, sd_bus_set_bus_client, (sd_bus * bus, int b), (bus, b))                  \
  X(int, sd_bus_start, (sd_bus * bus), (bus))                                     \
  X(int, sd_bus_flush, (sd_bus * bus), (bus))                                     \
  X(sd_bus*, sd_bus_unref, (sd_bus * bus), (bus))                                 \
  X(sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus))

struct Libsystemd {
#define OV_SYSTEMD_POINTER(result, name, parameters, arguments) decltype(&::name) name = nullptr;
  OV_SYSTEMD_FUNCTIONS(OV_SYSTEMD_POINTER)
  decltype(&::sd_bus_emit_signalv) sd_bus_emit_signalv = nullptr;
#undef OV_SYSTEMD_POINTER
  // Why the library is not bound; empty once it is.
  std::string failure;
};

const Libsystemd& libsystemd() {
  // Never destroyed: calls still come at exit, from exit handlers and static destructors that
  // run in any order beside this table's own.
  static const Libsystemd& loaded = *new Libsystemd([] {
    Libsystemd library = ovu_bindLibrary<Libsystemd>(kLibsystemd, [](Libsystemd& table, auto bind) {
#define OV_SYSTEMD_BIND(result, name, parameters, arguments) bind(table.name, #name);
      OV_SYSTEMD_FUNCTIONS(OV_SYSTEMD_BIND)
#undef OV_SYSTEMD_BIND
      bind(table.sd_bus_emit_signalv, "sd_bus_emit_signalv");
    });
    // The platform layer has no log of its own; the console is where a program says what
    // keeps it from working at all.
    if (!library.failure.empty()) std::fprintf(stderr, "%s\n", library.failure.c_str());
    return library;
  }());
  return loaded;
}

// What a call answers when the library is not bound: a failure, or no bus left to hold.
template <typename Result>
Result unbound() {
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return -ENOSYS;
  }
}

}  // namespace

extern "C" {

#define OV_SYSTEMD_FORWARD(result, name, parameters, arguments) \
  result name parameters {                                      \
    const auto function = libsystemd().name;                    \
    if (function == nullptr) return unbound<result>();          \
    return function arguments;                                  \
  }
OV_SYSTEMD_FUNCTIONS(OV_SYSTEMD_FORWARD)
#undef OV_SYSTEMD_FORWARD

int sd_bus_emit_signal(sd_bus* bus, const char* path, const char* interface, const char* member,
                       const char* types, ...) {
  const auto function = libsystemd().sd_bus_emit_signalv;
  if (function == nullptr) return unbound<int>();
  va_list arguments;
  va_start(arguments, types);
  const int result = function(bus, path, interface, member, types, arguments);
  va_end(arguments);
  return result;
}

}  // extern "C"
