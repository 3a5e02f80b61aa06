// The library's entry from R: the routine table and the backend queries.
// This build has the CPU path only, so the Vulkan queries report none and the
// GPU routines answer NULL.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {

// An archive session, the self-checks and the backend.
SEXP R_kest_ffv1_open(SEXP path, SEXP width, SEXP height, SEXP fps, SEXP slices,
                      SEXP context_model, SEXP attachment_name, SEXP attachment_mime,
                      SEXP attachment_data, SEXP backend);
SEXP R_kest_ffv1_write(SEXP session, SEXP frames);
SEXP R_kest_ffv1_close(SEXP session);
SEXP R_kest_ffv1_abort(SEXP session);
SEXP R_kest_ffv1_rac_selftest(SEXP n);
SEXP R_kest_mkv_selftest(SEXP path, SEXP width, SEXP height, SEXP fps, SEXP n_frames,
                         SEXP frame_bytes, SEXP attachment_name, SEXP attachment_data);
// Writing an archive: what a session does beside open, write, close and
// abort, and the values R's code takes from the library.
SEXP R_kest_archive_write(SEXP session, SEXP frames, SEXP first, SEXP count, SEXP offset, SEXP timecodes);
SEXP R_kest_archive_frames(SEXP session);
SEXP R_kest_archive_header(SEXP session, SEXP attachment_names, SEXP attachment_mimes, SEXP attachment_data,
                           SEXP tag_names, SEXP tag_values, SEXP tag_parents, SEXP date_utc);
SEXP R_kest_archive_manifest(SEXP session, SEXP path, SEXP software);
SEXP R_kest_archive_threads(SEXP session, SEXP threads);
SEXP R_kest_archive_effort(SEXP session, SEXP effort, SEXP stream_frames);
SEXP R_kest_archive_coding(SEXP session);
SEXP R_kest_archive_busy(SEXP path);
SEXP R_kest_archive_rules();
SEXP R_kest_mkv_frame_timecode(SEXP index, SEXP fps);
SEXP R_kest_sample_bounds(SEXP samples, SEXP threads);
// Reading an archive.
SEXP R_kest_archive_info(SEXP path);
SEXP R_kest_archive_read(SEXP path, SEXP frames, SEXP progress, SEXP threads, SEXP times);
SEXP R_kest_archive_verify(SEXP path, SEXP decode_from, SEXP manifest, SEXP progress, SEXP threads);
SEXP R_kest_archive_attachment(SEXP path, SEXP name);
// Repairing an archive, and manifests of frame checksums.
SEXP R_kest_mkv_repair(SEXP path);
SEXP R_kest_framemd5_lines(SEXP md5, SEXP width, SEXP height, SEXP fps, SEXP software, SEXP timecodes);
SEXP R_kest_manifest_frames(SEXP path);
SEXP R_kest_manifest_repair(SEXP path, SEXP frames, SEXP added, SEXP md5, SEXP width, SEXP height,
                            SEXP fps, SEXP software, SEXP timecodes);
// Import and export of TIFF, raw and NIfTI files.
SEXP R_kest_source_open(SEXP kind, SEXP path, SEXP layout);
SEXP R_kest_source_write(SEXP source, SEXP session, SEXP first, SEXP count, SEXP offset);
SEXP R_kest_source_close(SEXP source);
SEXP R_kest_sink_open(SEXP kind, SEXP path, SEXP layout);
SEXP R_kest_sink_write_archive(SEXP sink, SEXP path, SEXP frames, SEXP threads);
SEXP R_kest_sink_finish(SEXP sink);
SEXP R_kest_sink_close(SEXP sink);
SEXP R_kest_same_samples(SEXP x, SEXP y);
// Paths.
SEXP R_kest_same_file(SEXP a, SEXP b);

SEXP R_kest_vulkan_available() { return Rf_ScalarLogical(FALSE); }

SEXP R_kest_vulkan_devices() { return Rf_allocVector(STRSXP, 0); }

// Whatever backend is asked for, this build runs on the CPU. An empty request
// gets the same answer.
SEXP R_kest_detect_backend(SEXP /*backend*/) { return Rf_mkString("cpu"); }

SEXP R_kest_ffv1_gpu_selftest(SEXP) { return R_NilValue; }
SEXP R_kest_ffv1_gpu_device() { return R_NilValue; }
SEXP R_kest_ffv1_gpu_rac_selftest(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP R_kest_ffv1_gpu_slice_selftest(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP R_kest_ffv1_gpu_bench(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }

#define KEST_ROUTINE(name, args) {#name, reinterpret_cast<DL_FUNC>(&name), args}

static const R_CallMethodDef kCallRoutines[] = {
    KEST_ROUTINE(R_kest_vulkan_available, 0),
    KEST_ROUTINE(R_kest_vulkan_devices, 0),
    KEST_ROUTINE(R_kest_detect_backend, 1),
    KEST_ROUTINE(R_kest_ffv1_open, 10),
    KEST_ROUTINE(R_kest_ffv1_write, 2),
    KEST_ROUTINE(R_kest_ffv1_close, 1),
    KEST_ROUTINE(R_kest_ffv1_abort, 1),
    KEST_ROUTINE(R_kest_ffv1_rac_selftest, 1),
    KEST_ROUTINE(R_kest_ffv1_gpu_selftest, 1),
    KEST_ROUTINE(R_kest_ffv1_gpu_device, 0),
    KEST_ROUTINE(R_kest_ffv1_gpu_rac_selftest, 3),
    KEST_ROUTINE(R_kest_ffv1_gpu_slice_selftest, 6),
    KEST_ROUTINE(R_kest_ffv1_gpu_bench, 6),
    KEST_ROUTINE(R_kest_mkv_selftest, 8),
    // Writing an archive.
    KEST_ROUTINE(R_kest_archive_write, 6),
    KEST_ROUTINE(R_kest_archive_frames, 1),
    KEST_ROUTINE(R_kest_archive_header, 8),
    KEST_ROUTINE(R_kest_archive_manifest, 3),
    KEST_ROUTINE(R_kest_archive_threads, 2),
    KEST_ROUTINE(R_kest_archive_effort, 3),
    KEST_ROUTINE(R_kest_archive_coding, 1),
    KEST_ROUTINE(R_kest_archive_busy, 1),
    KEST_ROUTINE(R_kest_archive_rules, 0),
    KEST_ROUTINE(R_kest_mkv_frame_timecode, 2),
    KEST_ROUTINE(R_kest_sample_bounds, 2),
    // Reading an archive.
    KEST_ROUTINE(R_kest_archive_info, 1),
    KEST_ROUTINE(R_kest_archive_read, 5),
    KEST_ROUTINE(R_kest_archive_verify, 5),
    KEST_ROUTINE(R_kest_archive_attachment, 2),
    // Repairs and manifests.
    KEST_ROUTINE(R_kest_mkv_repair, 1),
    KEST_ROUTINE(R_kest_framemd5_lines, 6),
    KEST_ROUTINE(R_kest_manifest_frames, 1),
    KEST_ROUTINE(R_kest_manifest_repair, 9),
    // Import and export of TIFF, raw and NIfTI files.
    KEST_ROUTINE(R_kest_source_open, 3),
    KEST_ROUTINE(R_kest_source_write, 5),
    KEST_ROUTINE(R_kest_source_close, 1),
    KEST_ROUTINE(R_kest_sink_open, 3),
    KEST_ROUTINE(R_kest_sink_write_archive, 4),
    KEST_ROUTINE(R_kest_sink_finish, 1),
    KEST_ROUTINE(R_kest_sink_close, 1),
    KEST_ROUTINE(R_kest_same_samples, 2),
    KEST_ROUTINE(R_kest_same_file, 2),
    {nullptr, nullptr, 0}};

#undef KEST_ROUTINE

void R_init_KEST(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
