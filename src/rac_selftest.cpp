// Range coder round-trip check: a random mix of decisions and integers, drawn
// from R's random number generator, is coded and decoded again; the result
// names the first operation that did not come back and the coded size.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdint>
#include <vector>

#include "ffv1/range_coder.h"
#include "host.h"

namespace {

struct Operation {
  int kind;        // 0: a decision, 1: an integer
  int context;     // decision state 0..7, or symbol context 0..3
  bool is_signed;  // integers only
  int value;
};

// The draws, in this order: kind; for a decision its state and the bit (a 1
// with chance ((state + 0.5) / 8)^3); for an integer its context, the sign
// flag, the size class, the magnitude (not for class zero) and, when signed,
// the sign.
Operation draw_operation() {
  Operation op{0, 0, false, 0};
  if (unif_rand() < 0.5) {
    op.context = static_cast<int>(unif_rand() * 8);
    const double p_one = (op.context + 0.5) * 0.125;
    op.value = p_one * p_one * p_one > unif_rand() ? 1 : 0;
    return op;
  }
  op.kind = 1;
  op.context = static_cast<int>(unif_rand() * 4);
  op.is_signed = unif_rand() < 0.5;
  const double size_class = unif_rand();
  int magnitude = 0;
  if (size_class >= 0.95)
    magnitude = static_cast<int>(unif_rand() * 1073741824.0);
  else if (size_class >= 0.7)
    magnitude = static_cast<int>(unif_rand() * 65536.0);
  else if (size_class >= 0.3)
    magnitude = static_cast<int>(unif_rand() * 16.0);
  op.value = magnitude;
  if (op.is_signed && unif_rand() < 0.5) op.value = -magnitude;
  return op;
}

struct RoundTrip {
  int first_mismatch = -1;
  int coded_bytes = 0;
};

RoundTrip code_and_decode(const std::vector<Operation>& ops) {
  uint8_t bit_states[8];
  uint8_t contexts[4][32];
  std::vector<uint8_t> coded;

  std::fill(bit_states, bit_states + 8, 128);
  std::fill(&contexts[0][0], &contexts[0][0] + 4 * 32, 128);
  kest::ffv1::RangeEncoder encoder(coded);
  for (const Operation& op : ops) {
    if (op.kind == 0)
      encoder.put_bit(bit_states[op.context], op.value != 0);
    else
      encoder.put_symbol(contexts[op.context], op.value, op.is_signed);
  }
  encoder.finish();

  RoundTrip result;
  std::fill(bit_states, bit_states + 8, 128);
  std::fill(&contexts[0][0], &contexts[0][0] + 4 * 32, 128);
  kest::ffv1::RangeDecoder decoder(coded.data(), coded.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const Operation& op = ops[i];
    const int decoded = op.kind == 0 ? static_cast<int>(decoder.get_bit(bit_states[op.context]))
                                     : decoder.get_symbol(contexts[op.context], op.is_signed);
    if (decoded != op.value) {
      result.first_mismatch = static_cast<int>(i);
      break;
    }
  }
  result.coded_bytes = static_cast<int>(coded.size());
  return result;
}

}  // namespace

extern "C" SEXP R_kest_ffv1_rac_selftest(SEXP n_sexp) {
  const int n = Rf_asInteger(n_sexp);
  const int count = (n == NA_INTEGER || n < 1) ? 0 : n;

  // The operation list is owned by an R external pointer while the numbers
  // are drawn outside any C++ handler: GetRNGstate() raises an R error for a
  // damaged .Random.seed, and the finalizer then frees the list.
  using OperationsOwner = kest::host::Owner<std::vector<Operation>>;
  SEXP holder = PROTECT(OperationsOwner::make());
  kest::host::ErrorText failure;
  const auto fail = [&] {
    OperationsOwner::release(holder);
    char message[1100];
    std::snprintf(message, sizeof message, "range coder self-check failed: %s", failure.text);
    kest::host::raise_error(failure.kind, message);
  };
  if (!kest::host::run_guarded(
          [&] { OperationsOwner::adopt(holder, std::make_unique<std::vector<Operation>>(static_cast<size_t>(count))); },
          failure)) {
    fail();
  }
  std::vector<Operation>& ops = *OperationsOwner::get(holder);
  GetRNGstate();
  for (Operation& op : ops) op = draw_operation();
  PutRNGstate();

  RoundTrip result;
  if (!kest::host::run_guarded([&] { result = code_and_decode(ops); }, failure)) fail();
  OperationsOwner::release(holder);

  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = result.first_mismatch;
  INTEGER(out)[1] = result.coded_bytes;
  UNPROTECT(2);
  return out;
}
