#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

// The binding of a library loaded on first use: the library `name` is loaded with dlopen and
// each function of `Table` bound by its own name; `Table` is a struct of function pointers with
// a `failure` text. All or nothing: a library that cannot be loaded, or that lacks one of the
// functions, is let go again and answered as a table of no functions whose `failure` says why.

// The text of the loader's last error, which dlerror() clears as it reads it.
inline std::string ovu_loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown reason";
}

// `forEachFunction(table, bind)` calls `bind(table.function, "function")` for every function.
template <typename Table, typename ForEachFunction>
Table ovu_bindLibrary(const char* name, ForEachFunction forEachFunction) {
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    Table refused;
    refused.failure = std::string(name) + " cannot be loaded: " + ovu_loaderError();
    return refused;
  }
  Table bound;
  std::string missing;
  forEachFunction(bound, [&](auto& function, const char* symbol) {
    ::dlerror();
    void* found = ::dlsym(library, symbol);
    if (found == nullptr && missing.empty()) missing = ovu_loaderError();
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(found);
  });
  if (!missing.empty()) {
    ::dlclose(library);
    Table refused;
    refused.failure = std::string(name) + " cannot be used: " + missing;
    return refused;
  }
  return bound;
}
