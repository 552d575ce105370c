#pragma once
#include <dlfcn.h>

// A library loaded with dlopen only when a run needs it (libedit for the
// dialogue, libcurl and libsystemd for alerts), so that no other run pays
// for loading it.

// Finds `symbol` in a loaded library as the function or variable pointer
// `found`; false when the library has no such symbol.
template <typename Pointer>
bool look_up(void* library, const char* symbol, Pointer& found) {
  found = reinterpret_cast<Pointer>(dlsym(library, symbol));
  return found != nullptr;
}
