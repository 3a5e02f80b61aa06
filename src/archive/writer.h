// The archive writer: one Matroska file of FFV1 frames being written, from
// samples in memory to bytes on disk.
//
//     samples ──► convert ──► hash ──► code ──► manifest line ──► mux
//     (R's array,  (samples.h) (MD5,   (FFV1,   (fixity/          (mkv/writer.h)
//      raw bytes)              fixity)  ffv1/)   framemd5.h)
//
// The first three steps run for a batch of frames at once, one frame a
// thread (ffv1/parallel_encoder.h: or the slices of a frame that comes
// alone); the last two take the coded frames in order on the caller's
// thread, so the file, the manifest and what a failure leaves are those of
// one thread whatever the number. The threads never call back: the frames
// are read from memory whose address the caller gave for the batch.
//
// A frame's line is in the manifest, flushed, before the frame goes to the
// Matroska writer, and is taken back when the writer fails to store it:
// whenever the writing stops, the manifest covers every frame in the file.
// It may have lines more: for the frame that was being written, and for
// frames of the write call under way that were still in the writer's buffer
// (the file is flushed when write() returns). The Matroska file is the same
// with or without a manifest, and with any number of threads.
//
// Life: construct (checks the configuration, allocates, locks and creates
// the file), then before the first frame add_attachment(), set_tags(),
// set_date_utc() and start_manifest() as wanted; write() as often as
// needed; close(). Destroying a writer that was not closed leaves the file
// as it stands (header and the Clusters so far, placeholders unpatched) and
// its manifest, and releases the lock. Nothing here includes R's headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/data_set.h"
#include "archive/file_lock.h"
#include "archive/samples.h"
#include "ffv1/encoder.h"
#include "ffv1/parallel_encoder.h"
#include "fixity/framemd5.h"
#include "mkv/tags.h"
#include "mkv/writer.h"
#include "parallel/workers.h"

namespace kest::archive {

// Where the time of a writer went, summed over its write calls. With more
// than one thread, convert and fixity are summed over the threads, and
// encode is the batches' wall time, conversion and hashing included.
struct WriteProfile {
  int64_t frames = 0;
  int threads = 1;
  bool with_manifest = false;
  double convert_seconds = 0.0;  // R frames to gray16 frames
  double encode_seconds = 0.0;   // Encoder::encode_frame
  double mux_seconds = 0.0;      // Writer::write_frame
  double fixity_seconds = 0.0;   // frames hashed and their lines written
  // Effort 0: whether the first frames asked for the range coder, their
  // Golomb-Rice codes being ambiguous (ffv1/golomb.h); and the frames since
  // stored in ambiguous codes, with the number of the first of them.
  bool golomb_declined = false;
  int64_t ambiguous_frames = 0;
  int64_t first_ambiguous_frame = -1;
};

// What a write call with a bad sample in frame k leaves in the file.
enum class BadSampleRule {
  // Frames 0 .. k - 1 are written, then the call fails: frame by frame, as
  // a batch of raw frames or a plain array has always been written.
  frames_before,
  // A call of more than one frame writes none: every sample is checked
  // first, in one pass over the memory where it lies. A single frame's
  // conversion finds the sample before anything is written.
  whole_batch,
};

// Asked after every batch; true stops the call with kest::Error
// (interrupted) "interrupted by user" once the batch is stored.
using InterruptCheck = std::function<bool()>;

class ArchiveWriter {
 public:
  // The encoder checks `config` (its exceptions), and the buffers of one
  // thread are allocated, before the file at `path` is locked and created
  // (or emptied), so a bad frame size or slice grid, or frames too large
  // for memory, leave no file behind. A file another writer holds is
  // refused (kest::Error busy, file_lock.h) and left alone. The track is
  // FFV1 in the Video-for-Windows manner at `fps`, which the Matroska
  // writer checks.
  ArchiveWriter(const std::string& path, const ffv1::Config& config, double fps);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  // What the stream header holds beside the track; each only before the
  // first frame (the Matroska writer refuses later ones).
  void add_attachment(const mkv::Attachment& attachment);
  void set_tags(const std::vector<mkv::SimpleTag>& tags);
  void set_date_utc(int64_t nanoseconds);

  // Starts the manifest of frame checksums at `path` (created, or emptied),
  // its header naming `software`. Only once, and before the first frame
  // (kest::Error argument otherwise).
  void start_manifest(const std::string& path, const std::string& software);

  // Codes the stream at effort level `effort` (ffv1::effort_config: 0
  // fastest, 1 the default, 2 smallest), before the first frame
  // (kest::Error argument otherwise). At a level whose encoder learns from
  // the data, frames of the first write call train it (ffv1::
  // training_frames), and the configuration record in the track is the
  // trained encoder's; `stream_frames` is the number of frames the stream
  // will hold, 0 when not known. At effort 0 those frames choose the coder:
  // Golomb-Rice codes where every decoder reads them alike, else effort 1's
  // range coder (WriteProfile::golomb_declined).
  void use_effort(int effort, int64_t stream_frames);

  // Codes the frames of later write calls with `threads` threads (1 to
  // parallel::kMaxThreads). The new workers and buffers are made before the
  // old ones go, so a failure leaves the writer as it was.
  void use_threads(int threads);

  // Writes frames 0 .. count - 1 of `frames`, each at its rate's timecode
  // or, when `timecodes` is not null, at timecodes[k] milliseconds (whole
  // numbers from 0 to mkv::kMaxTimecode, checked before any frame: kest::
  // Error argument). Every frame that passes is in the file and counted; a
  // bad sample stops the call as `rule` says; any other failure (the
  // encoder, the writer, the manifest) after the frames before it; an
  // interrupt after the frames of the batch in progress. The file is
  // flushed before the call returns or fails (see frames_in_file()).
  // Returns frame_count().
  int64_t write(const ArrayFrames& frames, const double* timecodes, int64_t count, BadSampleRule rule,
                const InterruptCheck& interrupted);

  // Finishes the file (Cues, placeholders) and closes it and the manifest.
  // Without any frame the file and the manifest are removed and close
  // throws kest::Error (argument) "MKV writer: no frames written".
  void close();

  int32_t width() const { return frame_width; }
  int32_t height() const { return frame_height; }
  double fps() const { return frame_rate; }
  int threads() const { return workers->threads(); }
  bool keeps_manifest() const { return manifest != nullptr; }
  // Frames the Matroska writer has stored.
  int64_t frame_count() const { return profile_so_far.frames; }
  // Frames known to be in the file: those stored when the file was last
  // flushed. After a write that failed because the file could not be
  // written, the frames stored since are not.
  int64_t frames_in_file() const { return flushed_frames; }
  const WriteProfile& profile() const { return profile_so_far; }

 private:
  void use_threads_of(const ffv1::Config& config, int threads);
  void train_on(const ArrayFrames& frames, int64_t count);
  void give_record();
  void flush();
  void write_batch(const ArrayFrames& frames, const double* timecodes, int64_t first, size_t count);
  void store_frame(const double* timecodes, int64_t k, size_t slot);

  FileLock lock;  // keeps other writers off the file; released last
  int32_t frame_width;
  int32_t frame_height;
  double frame_rate;
  // threads - 1 workers (none for one thread, as at the start), and a
  // gray16 frame and its packet for each thread.
  std::unique_ptr<parallel::Workers> workers;
  std::unique_ptr<ffv1::ParallelEncoder> coder;
  // For each slot: the digest of its frame (with a manifest), the hasher
  // that made it, and the seconds its conversion and hashing took, summed
  // after a batch.
  std::vector<fixity::Digest> digests;
  std::vector<std::unique_ptr<fixity::FrameHasher>> hashers;
  std::vector<double> convert_by_slot;
  std::vector<double> hash_by_slot;
  mkv::Writer writer;
  std::unique_ptr<fixity::ManifestWriter> manifest;  // null: no frame checksums
  // Effort levels that learn from the data: whether the first write call is
  // still to train the encoder, the frames it trained on, back to back (a
  // new set of threads learns the same from them), and the stream's length.
  bool training_pending = false;
  std::vector<uint16_t> training_sample;
  size_t training_count = 0;
  int64_t training_stream_frames = 0;
  // What the file holds beside its frames, for the manifest's line of it
  // (only where the file holds more than the plain one: the header masters
  // carry CRC-32s), written before the first frame's line.
  DataSetDigest data_set;
  bool data_set_written = false;
  // The times of frames at times of their own, for the manifest's last
  // line; `times_chained` turns false at a frame stored at its rate's time.
  TimesDigest times;
  std::unique_ptr<fixity::FrameHasher> times_hasher;
  bool times_chained = true;
  WriteProfile profile_so_far;
  int64_t flushed_frames = 0;
};

}  // namespace kest::archive
