// Container write check: runs the Matroska writer's whole life (open,
// optional attachment, frames, close) on filler frames, without the encoder.
// Frame i is filled with the byte i modulo 256. The finished file stays at
// the given path for other tools to inspect.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/file_lock.h"
#include "host.h"
#include "mkv/writer.h"

extern "C" SEXP R_kest_mkv_selftest(SEXP path_sexp, SEXP width_sexp, SEXP height_sexp, SEXP fps_sexp,
                                    SEXP n_frames_sexp, SEXP frame_bytes_sexp,
                                    SEXP attachment_name_sexp, SEXP attachment_data_sexp) {
  using kest::host::StringUse;
  const char* path = kest::host::path_argument(path_sexp, true);
  // As for an archive session: no name (NULL or a vector of length 0) is no attachment.
  if (attachment_name_sexp != R_NilValue && TYPEOF(attachment_name_sexp) != STRSXP)
    kest::host::raise_argument_error("`attachment_name` must be a character vector");
  const bool with_attachment = Rf_length(attachment_name_sexp) > 0;
  const char* attachment_name =
      with_attachment ? kest::host::string_argument(attachment_name_sexp, StringUse::text,
                                                    "`attachment_name` must be a character vector")
                      : nullptr;
  if (with_attachment && TYPEOF(attachment_data_sexp) != RAWSXP)
    kest::host::raise_argument_error("`attachment_data` must be a raw vector");

  const int n_frames = Rf_asInteger(n_frames_sexp);
  const int frame_bytes = Rf_asInteger(frame_bytes_sexp);
  const int width = Rf_asInteger(width_sexp);
  const int height = Rf_asInteger(height_sexp);
  const double fps = Rf_asReal(fps_sexp);
  // NA reads as INT_MIN: no frames, or empty frames.
  const uint64_t frame_size = frame_bytes > 0 ? static_cast<uint64_t>(frame_bytes) : 0;

  kest::host::ErrorText failure;
  const bool ok = kest::host::run_guarded(
      [&] {
        kest::mkv::TrackInfo track;
        track.width = width;
        track.height = height;
        track.fps = fps;
        kest::mkv::Attachment attachment;
        if (with_attachment) {
          attachment.name = attachment_name;
          attachment.mime_type = "application/xml";
          const Rbyte* data = RAW(attachment_data_sexp);
          attachment.data.assign(data, data + XLENGTH(attachment_data_sexp));
        }

        // The frame buffer comes before the file, so that a frame too large
        // for memory leaves no file behind.
        std::vector<uint8_t> frame(frame_size);
        // A file that an archive session is writing is not the check's to overwrite.
        kest::archive::refuse_file_being_written(path);
        kest::mkv::Writer writer;
        writer.open(path, track);
        if (with_attachment) writer.add_attachment(attachment);
        for (int i = 0; i < n_frames; ++i) {
          std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i % 256));
          writer.write_frame(frame.data(), frame.size(), true);
        }
        writer.close();
      },
      failure);
  if (!ok) kest::host::raise_error(failure);
  return Rf_ScalarInteger(n_frames);
}
