// Manifests of frame checksums from R (fixity/framemd5.h): the text of a
// manifest for digests that a decoding check found (kest_framemd5), and what
// kest_repair needs to bring a manifest in line with its archive: the frames
// the manifest has lines for, and the repair itself. The frames are decoded
// and hashed by the check of read.cpp; nothing here reads an archive.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/data_set.h"
#include "fixity/framemd5.h"
#include "host.h"

namespace {

// The stream a header describes, from R's width, height, fps and software,
// checked; plain values, so that an R error may pass over them.
struct StreamArguments {
  int width;
  int height;
  double fps;
  const char* software;

  kest::fixity::StreamInfo stream() const {
    kest::fixity::StreamInfo info;
    info.width = width;
    info.height = height;
    info.fps = fps;
    info.software = software;
    return info;
  }
  uint64_t frame_bytes() const { return 2 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
};

StreamArguments stream_arguments(SEXP width_sexp, SEXP height_sexp, SEXP fps_sexp, SEXP software_sexp) {
  const int width = Rf_asInteger(width_sexp);
  const int height = Rf_asInteger(height_sexp);
  if (width == NA_INTEGER || height == NA_INTEGER || width < 1 || height < 1) {
    kest::host::raise_argument_error("`width` and `height` must be positive whole numbers");
  }
  const char* software = kest::host::string_argument(software_sexp, kest::host::StringUse::text,
                                                     "`software` must be a character string (not NA)");
  return {width, height, Rf_asReal(fps_sexp), software};
}

// The lines of `text`, without their '\n', as a character vector.
SEXP lines_of(const std::string& text) {
  R_xlen_t count = 0;
  for (char c : text) count += c == '\n';
  SEXP lines = PROTECT(Rf_allocVector(STRSXP, count));
  size_t start = 0;
  for (R_xlen_t i = 0; i < count; ++i) {
    const size_t end = text.find('\n', start);
    SET_STRING_ELT(lines, i, Rf_mkCharLenCE(text.data() + start, static_cast<int>(end - start), CE_UTF8));
    start = end + 1;
  }
  UNPROTECT(1);
  return lines;
}

bool is_digest(SEXP value) {
  if (value == NA_STRING || LENGTH(value) != 32) return false;
  for (const char* c = CHAR(value); *c; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// R_kest_same_file(a, b): TRUE when the paths `a` and `b` both name an
// existing file and it is the same one (device and inode), whatever names,
// links or symlinks lead to it; FALSE otherwise.
SEXP R_kest_same_file(SEXP a_sexp, SEXP b_sexp) {
  const char* a = kest::host::path_argument(a_sexp);
  const char* b = kest::host::path_argument(b_sexp);
  struct stat first;
  struct stat second;
  const bool same = ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
                    first.st_ino == second.st_ino;
  return Rf_ScalarLogical(same ? TRUE : FALSE);
}

// R_kest_framemd5_lines(md5, width, height, fps, software, timecodes): the
// manifest of frames 1..n whose digests (hex) are `md5`, as lines. Frames
// at times of their own (`timecodes`, milliseconds, one a frame; NULL for
// frames at the rate) are listed at their time in ticks of the time base,
// as the manifest written with them lists them.
SEXP R_kest_framemd5_lines(SEXP md5_sexp, SEXP width, SEXP height, SEXP fps, SEXP software, SEXP timecodes) {
  if (TYPEOF(md5_sexp) != STRSXP) kest::host::raise_argument_error("`md5` must be a character vector");
  for (R_xlen_t k = 0; k < XLENGTH(md5_sexp); ++k) {
    if (!is_digest(STRING_ELT(md5_sexp, k))) kest::host::raise_argument_error("`md5` must hold MD5 digests in hex");
  }
  const bool timed = timecodes != R_NilValue;
  if (timed && (TYPEOF(timecodes) != REALSXP || XLENGTH(timecodes) != XLENGTH(md5_sexp)))
    kest::host::raise_argument_error("`timecodes` must be NULL or a double vector, one a frame");
  const StreamArguments stream = stream_arguments(width, height, fps, software);
  // The text is built in a string that R's error on a failed allocation
  // would skip: it is owned by an external pointer.
  using TextOwner = kest::host::Owner<std::string>;
  SEXP holder = PROTECT(TextOwner::make());
  kest::host::ErrorText failure;
  if (!kest::host::run_guarded(
          [&] {
            auto text = std::make_unique<std::string>(kest::fixity::header(stream.stream()));
            if (timed && XLENGTH(md5_sexp) > 0) *text += std::string(kest::fixity::kOwnTimesLine) + "\n";
            for (R_xlen_t k = 0; k < XLENGTH(md5_sexp); ++k) {
              const std::string md5(CHAR(STRING_ELT(md5_sexp, k)));
              // A timed line is a data line at the frame's time in ticks.
              const int64_t at =
                  timed ? kest::fixity::time_ticks(static_cast<int64_t>(REAL(timecodes)[k]), stream.fps) : k;
              *text += kest::fixity::data_line(at, stream.frame_bytes(), md5);
            }
            TextOwner::adopt(holder, std::move(text));
          },
          failure)) {
    TextOwner::release(holder);
    kest::host::raise_error(failure);
  }
  SEXP lines = lines_of(*TextOwner::get(holder));
  TextOwner::release(holder);
  UNPROTECT(1);
  return lines;
}

// R_kest_manifest_frames(path): the 1-based numbers of the frames the
// manifest at `path` has lines for, in the order of its lines.
SEXP R_kest_manifest_frames(SEXP path_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  using ManifestOwner = kest::host::Owner<kest::fixity::Manifest>;
  SEXP holder = PROTECT(ManifestOwner::make());
  kest::host::ErrorText failure;
  if (!kest::host::run_guarded(
          [&] {
            ManifestOwner::adopt(holder, std::make_unique<kest::fixity::Manifest>(
                                             kest::fixity::parse_manifest(kest::fixity::read_text_file(path))));
          },
          failure)) {
    ManifestOwner::release(holder);
    kest::host::raise_error(failure);
  }
  const kest::fixity::Manifest& manifest = *ManifestOwner::get(holder);
  SEXP frames = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(manifest.lines.size())));
  for (size_t i = 0; i < manifest.lines.size(); ++i) {
    REAL(frames)[i] = static_cast<double>(manifest.lines[i].frame) + 1;
  }
  ManifestOwner::release(holder);
  UNPROTECT(2);
  return frames;
}

// R_kest_manifest_repair(path, frames, added, md5, width, height, fps,
// software, timecodes): brings the manifest at `path` in line with an
// archive of `frames` frames (see kest::fixity::repaired_manifest), adding
// lines for frames `added` (1-based, ascending) with digests `md5`; lines of
// frames the archive lacks are kept. Where the frames lie at times of their
// own, `timecodes` gives them (milliseconds, one for each of the `frames`
// frames; NULL otherwise): the lines added are timed, and a manifest without
// the frames' times MD5 gets it. The file is replaced only when its text
// changes. Returns list(removed, added, kept_lines, kept, times): the
// numbers of lines removed, added and kept of frames the archive lacks,
// those frames (1-based, ascending), and whether the times MD5 went in.
SEXP R_kest_manifest_repair(SEXP path_sexp, SEXP frames_sexp, SEXP added_sexp, SEXP md5_sexp, SEXP width,
                            SEXP height, SEXP fps, SEXP software, SEXP timecodes) {
  const char* path = kest::host::path_argument(path_sexp);
  const double frames = Rf_asReal(frames_sexp);
  if (!(frames >= 0 && frames <= 9e15)) kest::host::raise_argument_error("`frames` must be a frame count");
  if (TYPEOF(added_sexp) != REALSXP || TYPEOF(md5_sexp) != STRSXP || XLENGTH(added_sexp) != XLENGTH(md5_sexp)) {
    kest::host::raise_argument_error("`added` and `md5` must be frame numbers and their digests, as many of each");
  }
  for (R_xlen_t i = 0; i < XLENGTH(added_sexp); ++i) {
    const double frame = REAL(added_sexp)[i];
    if (!(frame >= 1 && frame <= frames) || (i > 0 && !(frame > REAL(added_sexp)[i - 1]))) {
      kest::host::raise_argument_error("`added` must be ascending frame numbers of the archive");
    }
    if (!is_digest(STRING_ELT(md5_sexp, i))) kest::host::raise_argument_error("`md5` must hold MD5 digests in hex");
  }
  const bool timed = timecodes != R_NilValue;
  if (timed && (TYPEOF(timecodes) != REALSXP || XLENGTH(timecodes) != static_cast<R_xlen_t>(frames))) {
    kest::host::raise_argument_error("`timecodes` must be NULL or a double vector, one for each frame");
  }
  for (R_xlen_t k = 0; timed && k < XLENGTH(timecodes); ++k) {
    const double at = REAL(timecodes)[k];
    if (!(at >= 0 && at <= 9e15 && at == std::floor(at))) {
      kest::host::raise_argument_error("`timecodes` must hold whole numbers of milliseconds");
    }
  }
  const StreamArguments stream = stream_arguments(width, height, fps, software);

  // Plain copies of the result, so that nothing C++ owns lives while R
  // allocates; the frames kept are copied into an R vector made for them.
  double removed = 0, kept_lines = 0;
  bool times_added = false;
  using FramesOwner = kest::host::Owner<std::vector<int64_t>>;
  SEXP holder = PROTECT(FramesOwner::make());
  kest::host::ErrorText failure;
  const bool repaired = kest::host::run_guarded(
      [&] {
        std::vector<kest::fixity::AddedFrame> added;
        for (R_xlen_t i = 0; i < XLENGTH(added_sexp); ++i) {
          const int64_t frame = static_cast<int64_t>(REAL(added_sexp)[i]) - 1;
          const int64_t at = timed ? static_cast<int64_t>(REAL(timecodes)[frame]) : -1;
          added.push_back({frame, CHAR(STRING_ELT(md5_sexp, i)), at});
        }
        // The frames' times, chained as the writer chains them.
        std::string times_md5;
        if (timed && frames > 0) {
          kest::archive::TimesDigest times;
          kest::fixity::FrameHasher hasher;
          for (R_xlen_t k = 0; k < XLENGTH(timecodes); ++k) times.add(static_cast<int64_t>(REAL(timecodes)[k]), hasher);
          times_md5 = times.hex();
        }
        kest::fixity::ManifestRepair done =
            kest::fixity::repair_manifest_file(path, static_cast<int64_t>(frames), added, stream.stream(), times_md5);
        times_added = done.times_added;
        removed = static_cast<double>(done.removed);
        kept_lines = static_cast<double>(done.beyond_lines);
        FramesOwner::adopt(holder, std::make_unique<std::vector<int64_t>>(std::move(done.beyond)));
      },
      failure);
  if (!repaired) {
    FramesOwner::release(holder);
    kest::host::raise_error(failure);
  }
  const std::vector<int64_t>& beyond = *FramesOwner::get(holder);
  const char* names[] = {"removed", "added", "kept_lines", "kept", "times", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(removed));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(XLENGTH(added_sexp))));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(kept_lines));
  SEXP kept = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(beyond.size()));
  SET_VECTOR_ELT(out, 3, kept);
  for (size_t i = 0; i < beyond.size(); ++i) REAL(kept)[i] = static_cast<double>(beyond[i]) + 1;
  SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(times_added ? TRUE : FALSE));
  FramesOwner::release(holder);
  UNPROTECT(2);
  return out;
}

}  // extern "C"
