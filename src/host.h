// The boundary between R and the C++ core, shared by every R-callable
// routine: reading string arguments, running C++ work, owning C++ objects
// across R calls, checking for interrupts and raising R errors.
//
// R raises errors with a long jump that skips C++ destructors, so no R error
// may be raised while a C++ object that owns memory or a file is alive, nor
// from inside a catch block. The pattern every routine follows:
//
//   1. read and check the arguments (raise_argument_error for a bad one),
//      before any C++ object exists;
//   2. run the C++ work through run_guarded(), which catches any exception
//      and copies its message and kind into an ErrorText; objects that must
//      outlive an R allocation live in an Owner (an external pointer with a
//      finalizer), so that R's error on a failed allocation frees them too;
//   3. once every C++ object is gone, raise_error(failure).
//
// Errors reach R as conditions of class c("kest_error_<kind>", "kest_error",
// "error", "condition") (kest_error alone for failures without a kind), so
// that callers can tryCatch() by class; the message is the core's own.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "error.h"

namespace kest::host {

struct ErrorText {
  char text[1024] = {0};
  ErrorKind kind = ErrorKind::other;
};

template <class Body>
bool run_guarded(Body&& body, ErrorText& error) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    std::snprintf(error.text, sizeof error.text, "%s", e.what());
    error.kind = kind_of(e);
  } catch (...) {
    std::snprintf(error.text, sizeof error.text, "%s", "unknown C++ exception");
    error.kind = ErrorKind::other;
  }
  return false;
}

// Signals the R error condition for `message` with the class of `kind`.
// Never returns. Call it only when no C++ object that owns anything is alive.
[[noreturn]] void raise_error(ErrorKind kind, const char* message);
[[noreturn]] inline void raise_error(const ErrorText& failure) { raise_error(failure.kind, failure.text); }
// The error of a failure to read the archive at `path`, as every reading
// routine names it: "cannot read \"<path>\": <failure>".
[[noreturn]] void raise_read_error(const char* path, const ErrorText& failure);
// A host argument check's error (class kest_error_argument).
[[noreturn]] inline void raise_argument_error(const char* message) { raise_error(ErrorKind::argument, message); }

// A number of threads as check_threads() in R gives it: one integer from 1
// to parallel::kMaxThreads; raises an argument error naming `threads`
// otherwise.
int threads_argument(SEXP threads);

// How a string argument's bytes are handed to the core.
enum class StringUse {
  path,  // a file path: in the native encoding, as the system takes it
  text,  // a name or text stored in a file: UTF-8
};

// The first element of a character vector, converted for `use`; raises
// `message` as an argument error when there is none (another type, length 0,
// NA). The string lives until the routine returns.
const char* string_argument(SEXP value, StringUse use, const char* message);

// A file path argument: one string, not NA, in the native encoding as the
// system takes it (the R functions have checked it and expanded `~`
// already). Raises the argument error "`path` must be a single string"
// otherwise. With `first_of_several`, the first element of a longer vector
// is taken, as opening a session and the container self-check always have.
const char* path_argument(SEXP value, bool first_of_several = false);

// True when the user has pressed the interrupt key. The check runs under
// R_ToplevelExec, so the interrupt's long jump ends there instead of
// crossing C++ frames; the caller then stops its work and raises
// "interrupted by user" (ErrorKind::interrupted) once its objects are gone.
bool interrupt_pending();

// Reports progress to an R function `callback(done, total)` (or to nothing
// when it is R's NULL) at most every 50 ms, and once more at the end. The
// call runs under R_ToplevelExec, like the interrupt check: report()
// returns false when the callback failed or the user interrupted it, and
// the caller then stops as for an interrupt.
class Progress {
 public:
  Progress(SEXP callback, double total);
  bool report(double done);

 private:
  SEXP callback;
  double total;
  double last_ns = -1;
};

// An R external pointer that owns one T: made empty (and protected by the
// caller), given its object with adopt(), and destroyed by release() or, if
// R's error skips the routine's end, by the finalizer.
template <class T>
struct Owner {
  static void finalize(SEXP holder) {
    delete static_cast<T*>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
  }
  static SEXP make() {
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, finalize, TRUE);
    UNPROTECT(1);
    return holder;
  }
  static void adopt(SEXP holder, std::unique_ptr<T> object) { R_SetExternalPtrAddr(holder, object.release()); }
  static T* get(SEXP holder) { return static_cast<T*>(R_ExternalPtrAddr(holder)); }
  static void release(SEXP holder) { finalize(holder); }
};

}  // namespace kest::host
