// The R side of the boundary helpers of host.h.
#include "host.h"

#include <R_ext/Utils.h>

#include <chrono>
#include <cstdio>

#include "parallel/workers.h"

namespace kest::host {

// Builds "cannot read \"<path>\": <reason>" in a buffer sized to hold the whole reason plus 256
// bytes for the prefix and path; snprintf cuts a longer path short rather than overflowing, and
// the error keeps the failure's kind.
void raise_read_error(const char* path, const ErrorText& failure) {
  char message[sizeof failure.text + 256];
  std::snprintf(message, sizeof message, "cannot read \"%s\": %s", path, failure.text);
  raise_error(failure.kind, message);
}

// Throws an R condition whose classes run from specific to general, for example kest_error_io,
// kest_error, error, condition when kind_name gives "io"; with no name the first class is left
// out, so handlers can catch one kind or every kest error.
void raise_error(ErrorKind kind, const char* message) {
  // condition <- structure(list(message = message, call = NULL), class = ...)
  // then stop(condition), evaluated in R's base environment.
  const char* name = kind_name(kind);
  char kind_class[64];  // a plain buffer: nothing may need destroying when stop() jumps away
  std::snprintf(kind_class, sizeof kind_class, "kest_error_%s", name ? name : "");
  // Each allocation is protected because a later allocation may run the garbage collector; the
  // four PROTECTs are balanced by UNPROTECT(4).
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, R_NilValue);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  const int class_count = name ? 4 : 3;
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, class_count));
  int at = 0;
  if (name) SET_STRING_ELT(classes, at++, Rf_mkChar(kind_class));
  SET_STRING_ELT(classes, at++, Rf_mkChar("kest_error"));
  SET_STRING_ELT(classes, at++, Rf_mkChar("error"));
  SET_STRING_ELT(classes, at++, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(call, R_BaseEnv);
  // stop() does not return; should it, this is still an error.
  UNPROTECT(4);
  Rf_error("%s", message);
}

// Only the first element is read, and it must be a non-NA string; paths are translated to the
// native encoding, other strings to UTF-8.
const char* string_argument(SEXP value, StringUse use, const char* message) {
  if (TYPEOF(value) != STRSXP || XLENGTH(value) < 1 || STRING_ELT(value, 0) == NA_STRING) {
    raise_argument_error(message);
  }
  SEXP element = STRING_ELT(value, 0);
  return use == StringUse::path ? Rf_translateChar(element) : Rf_translateCharUTF8(element);
}

const char* path_argument(SEXP value, bool first_of_several) {
  constexpr char kMessage[] = "`path` must be a single string";
  // A caller taking several paths passes first_of_several, so a longer vector is allowed and its
  // first element used.
  if (!first_of_several && (TYPEOF(value) != STRSXP || XLENGTH(value) != 1)) raise_argument_error(kMessage);
  return string_argument(value, StringUse::path, kMessage);
}

namespace {

// Run under R_ToplevelExec, so an interrupt's jump stops at that context and comes back as FALSE
// instead of unwinding through C++ frames.
void check_interrupt(void*) { R_CheckUserInterrupt(); }

struct ProgressCall {
  SEXP callback;
  double done;
  double total;
};

void call_progress(void* data) {
  const ProgressCall* call = static_cast<const ProgressCall*>(data);
  SEXP done = PROTECT(Rf_ScalarReal(call->done));
  SEXP total = PROTECT(Rf_ScalarReal(call->total));
  SEXP expression = PROTECT(Rf_lang3(call->callback, done, total));
  Rf_eval(expression, R_GlobalEnv);
  UNPROTECT(3);
}

double now_ns() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

Progress::Progress(SEXP callback, double total) : callback(callback), total(total) {}

// Throttled to one call every 50 ms, except when last_ns is negative or done has reached total.
// With calls at 0, 20 and 60 ms, the one at 20 ms is skipped. Returns false when the callback
// raised an error or was interrupted.
bool Progress::report(double done) {
  if (callback == R_NilValue) return true;
  const double now = now_ns();
  if (done < total && last_ns >= 0 && now - last_ns < 50e6) return true;
  last_ns = now;
  ProgressCall call{callback, done, total};
  return R_ToplevelExec(call_progress, &call) == TRUE;
}

bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

int threads_argument(SEXP threads) {
  // Only an R integer is accepted, so a double such as 2 is refused; 2L passes.
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1 || INTEGER(threads)[0] > parallel::kMaxThreads) {
    char message[64];
    std::snprintf(message, sizeof message, "`threads` must be a whole number from 1 to %d", parallel::kMaxThreads);
    raise_argument_error(message);
  }
  return INTEGER(threads)[0];
}

}  // namespace kest::host
