// Shared by the R-callable routines: the boundary between C++ exceptions and
// R errors.
//
// R raises errors with a long jump that skips C++ destructors, so no R error
// may be raised while a C++ object that owns memory or a file is alive, nor
// from inside a catch block. A routine runs its C++ work through
// run_guarded(), which catches any standard exception and copies its message
// into a plain buffer; once every C++ object is gone, the routine raises the
// R error with Rf_error("%s", failure.text).
#pragma once

#include <cstdio>
#include <exception>
#include <new>

namespace kest::host {

struct ErrorText {
  char text[1024] = {0};
};

template <class Body>
bool run_guarded(Body&& body, ErrorText& error) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    std::snprintf(error.text, sizeof error.text, "%s", e.what());
  } catch (...) {
    std::snprintf(error.text, sizeof error.text, "%s", "unknown C++ exception");
  }
  return false;
}

}  // namespace kest::host
