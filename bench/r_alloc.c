/* R's own cost of a result as large as kest_read()'s, with no sample
   decoded: r_alloc(n) asks R for an integer vector of n elements and
   returns it untouched; r_alloc_touch(n) also writes every page of it, with
   the huge-page advice that kest_read gives, as the first frames written
   into the result do. Built and loaded by r_read.R. */
#include <R.h>
#include <Rinternals.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

SEXP r_alloc(SEXP n) { return Rf_allocVector(INTSXP, (R_xlen_t)Rf_asReal(n)); }

SEXP r_alloc_touch(SEXP n) {
  const R_xlen_t length = (R_xlen_t)Rf_asReal(n);
  SEXP result = PROTECT(Rf_allocVector(INTSXP, length));
  const size_t bytes = (size_t)length * sizeof(int);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t huge = (uintptr_t)1 << 21;
  const uintptr_t start = ((uintptr_t)INTEGER(result) + huge - 1) & ~(huge - 1);
  const uintptr_t end = ((uintptr_t)INTEGER(result) + bytes) & ~(huge - 1);
  if (end > start) madvise((void*)start, end - start, MADV_HUGEPAGE);
#endif
  memset(INTEGER(result), 0, bytes);
  UNPROTECT(1);
  return result;
}
