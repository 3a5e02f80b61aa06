/*
 * Spreads FFV1 frame coding over a worker pool, using per-slot encoders, frame buffers and packets
 * that are allocated once here. encode_batch codes one whole frame per slot. A lone frame instead
 * goes to encode_slices, which splits its slices into contiguous runs and joins the run outputs in
 * order.
 */
#include "ffv1/parallel_encoder.h"

#include <exception>

namespace kest::ffv1 {

ParallelEncoder::ParallelEncoder(const Config& config, parallel::Workers& workers) : workers(workers) {
  const size_t count = static_cast<size_t>(workers.threads());
  encoders.reserve(count);
  for (size_t slot = 0; slot < count; ++slot) encoders.emplace_back(config);
  frames.resize(count);
  for (std::vector<uint16_t>& frame : frames) {
    // The product is widened to int64_t so that width * height cannot overflow int before it
    // becomes a size.
    frame.resize(static_cast<size_t>(static_cast<int64_t>(config.width) * config.height));
  }
  packets.resize(count);
}

void ParallelEncoder::train(const uint16_t* frames, size_t count, size_t stream_frames) {
  encoders.front().train(frames, count, stream_frames);
  // Copying the first slot's training makes every slot code alike.
  for (size_t slot = 1; slot < encoders.size(); ++slot) encoders[slot].adopt_training(encoders.front());
}

void ParallelEncoder::encode_batch(size_t count, const std::function<void(size_t, uint16_t*)>& fill) {
  const Config& config = configuration();
  // A lone frame would leave all but one thread idle, so its slices are spread over the threads
  // instead.
  if (count == 1 && slots() > 1 && config.num_h_slices * config.num_v_slices > 1) {
    failed = 0;
    fill(0, frame(0));
    packets[0].clear();
    encode_slices(frame(0), packets[0]);
    return;
  }
  try {
    workers.run(count, [&](size_t k) {
      fill(k, frame(k));
      packets[k].clear();
      encoders[k].encode_frame(frame(k), packets[k]);
    });
  } catch (...) {
    // Saved before rethrowing so that failed_frame() names the lowest failing item.
    failed = workers.failed_at();
    throw;
  }
}

void ParallelEncoder::encode_slices(const uint16_t* frame, std::vector<uint8_t>& out) {
  const Config& config = configuration();
  const size_t slice_count = static_cast<size_t>(config.num_h_slices) * static_cast<size_t>(config.num_v_slices);
  // There are never more runs than slices: 8 slots and 4 slices give 4 runs of one slice each.
  const size_t runs = slots() < slice_count ? slots() : slice_count;
  if (runs == 1) {
    encoders[0].encode_frame(frame, out);
    return;
  }
  // Run r holds slices r * slice_count / runs up to (r + 1) * slice_count /
  // runs: their counts differ by one at most. Run 0 goes straight into
  // `out`, after what is there.
  const size_t frame_start = out.size();
  try {
    workers.run(runs, [&](size_t run) {
      std::vector<uint8_t>& bytes = run == 0 ? out : packets[run];
      if (run != 0) bytes.clear();
      // For example, 6 slices over 4 runs give bounds 0, 1, 3, 4, 6, so the runs hold 1, 2, 1 and
      // 2 slices.
      for (size_t slice = run * slice_count / runs; slice < (run + 1) * slice_count / runs; ++slice) {
        const int32_t sx = static_cast<int32_t>(slice % static_cast<size_t>(config.num_h_slices));
        const int32_t sy = static_cast<int32_t>(slice / static_cast<size_t>(config.num_h_slices));
        encoders[run].encode_slice(frame, sx, sy, slice == 0, bytes);
      }
    });
    // Joining the runs in run order reproduces the bytes of a single encode_frame.
    for (size_t run = 1; run < runs; ++run) out.insert(out.end(), packets[run].begin(), packets[run].end());
  } catch (...) {
    // Drops run 0's partial bytes, restoring `out` to its length on entry.
    out.resize(frame_start);
    throw;
  }
}

}  // namespace kest::ffv1
