// Frames coded on several threads (parallel/workers.h), byte for byte as one
// Encoder codes them. Two ways, both with the same slots: one slot per
// thread, each holding its own Encoder (an Encoder's context states and
// prediction rows are scratch that every slice refills, so no two threads
// may share one; its quantisation tables and the transition tables are only
// read), its own frame buffer and its own packet.
//
//   batch   `count` frames at once, frame k in slot k: the caller fills
//           slot k's frame buffer, then slot k's encoder codes it into slot
//           k's packet. Frames never depend on each other, so each packet is
//           what encode_frame gives for its frame alone.
//
//   slices  one frame's slices at once, for a frame that comes alone. The
//           slices, in frame order (row-major over the grid), are cut into
//           one run of consecutive slices per slot; slot r codes its run
//           with its own encoder. Slices never depend on each other either,
//           so the runs joined in order are the bytes of encode_frame:
//
//               | run 0: slice 0, slice 1 | run 1: slice 2, slice 3 |
//                 (keyframe bit in front)
//
// Memory: slots x (one frame + one packet), kept from batch to batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ffv1/encoder.h"
#include "parallel/workers.h"

namespace kest::ffv1 {

class ParallelEncoder {
 public:
  // One slot for each thread of `workers`, which must outlive the encoder.
  // Checks `config` as Encoder does (the same exceptions); the frame buffers
  // are allocated here, so a frame too large for memory fails now
  // (std::bad_alloc), not at the first batch.
  ParallelEncoder(const Config& config, parallel::Workers& workers);

  const Config& configuration() const { return encoders.front().configuration(); }
  size_t slots() const { return encoders.size(); }
  // The configuration record of the stream (Encoder::extradata).
  std::vector<uint8_t> extradata() const { return encoders.front().extradata(); }

  // Encoder::train on the first slot's encoder, whose learning every slot
  // then takes: the frames of every slot code alike.
  void train(const uint16_t* frames, size_t count, size_t stream_frames = 0);

  // Slot `slot`'s frame buffer: width x height row-major samples.
  uint16_t* frame(size_t slot) { return frames[slot].data(); }
  const uint16_t* frame(size_t slot) const { return frames[slot].data(); }

  // Slot `slot`'s packet: the coded frame of the last batch that reached it.
  const std::vector<uint8_t>& packet(size_t slot) const { return packets[slot]; }

  // Codes a batch of `count` frames (1 .. slots()): item k runs fill(k,
  // frame(k)), then codes frame(k) into packet(k), on a worker or on the
  // caller. `fill` must not touch other slots nor call R. A batch of one
  // frame, with more than one slot and more than one slice, is filled on
  // the caller and coded by encode_slices(). When items throw, the
  // exception of the lowest failing frame is rethrown and failed_frame()
  // names it; the packets of the frames before it are complete.
  void encode_batch(size_t count, const std::function<void(size_t, uint16_t*)>& fill);

  // The frame of the batch (0-based) whose exception encode_batch() rethrew.
  size_t failed_frame() const { return failed; }
  // Encoder::ambiguous_slices of slot `slot`'s encoder, which codes the
  // frame of that slot in a batch and a run of slices in encode_slices().
  uint64_t ambiguous_slices(size_t slot) const { return encoders[slot].ambiguous_slices(); }

  // Appends to `out` the coded frame of width x height row-major samples,
  // the bytes of Encoder::encode_frame, its slices coded in runs over the
  // workers; the runs after the first are coded into the packets of slots
  // 1 on, which `out` must not be. With one slot, or one slice, this is
  // encode_frame itself. On an exception (a slice larger than its footer
  // allows) `out` is left as it was.
  void encode_slices(const uint16_t* frame, std::vector<uint8_t>& out);

 private:
  parallel::Workers& workers;
  std::vector<Encoder> encoders;
  std::vector<std::vector<uint16_t>> frames;
  std::vector<std::vector<uint8_t>> packets;
  size_t failed = 0;
};

}  // namespace kest::ffv1
