// Finishing an archive that was never closed (kest::mkv::repair_archive):
// the routine runs the repair and reports what it did as a named list.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <string>

#include "archive/file_lock.h"
#include "host.h"
#include "mkv/repair.h"

extern "C" {

// R_kest_mkv_repair(path): list(frames, clusters, cue_points, changed,
// cut_bytes, cut_what, fps, exact_rate, duration_kept); see RepairResult.
SEXP R_kest_mkv_repair(SEXP path_sexp) {
  const char* path = kest::host::path_argument(path_sexp);

  // Plain copies of the result, so that nothing C++ owns lives while R
  // allocates.
  double frames = 0, clusters = 0, cue_points = 0, cut_bytes = 0, fps = 0;
  bool changed = false, exact_rate = true, duration_kept = false;
  char cut_what[128] = {0};
  kest::host::ErrorText failure;
  const bool repaired = kest::host::run_guarded(
      [&] {
        // A file that a session is writing is not cut under its writer; the
        // lock is held while the repair works, so no session takes the file
        // meanwhile.
        kest::archive::FileLock lock;
        lock.take(path);
        const kest::mkv::RepairResult result = kest::mkv::repair_archive(path);
        frames = static_cast<double>(result.frames);
        clusters = static_cast<double>(result.clusters);
        cue_points = static_cast<double>(result.cue_points);
        cut_bytes = static_cast<double>(result.cut_bytes);
        fps = result.fps;
        changed = result.changed;
        exact_rate = result.exact_rate;
        duration_kept = result.duration_kept;
        std::snprintf(cut_what, sizeof cut_what, "%s", result.cut_what.c_str());
      },
      failure);
  if (!repaired) kest::host::raise_error(failure);

  const char* names[] = {"frames", "clusters", "cue_points", "changed", "cut_bytes",
                         "cut_what", "fps", "exact_rate", "duration_kept", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(frames));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(clusters));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(cue_points));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(changed));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(cut_bytes));
  SET_VECTOR_ELT(out, 5, Rf_mkString(cut_what));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(fps));
  SET_VECTOR_ELT(out, 7, Rf_ScalarLogical(exact_rate));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(duration_kept));
  UNPROTECT(1);
  return out;
}

}  // extern "C"
