#include "ffv1/frame_lanes.h"

namespace kest::ffv1 {

FrameLanes::FrameLanes(parallel::Workers& workers, const uint8_t* record, uint64_t record_size, int32_t width,
                       int32_t height)
    : team(workers), width(width), height(height), lanes(static_cast<size_t>(workers.threads())) {
  if (record_size == 0) return;
  for (Lane& lane : lanes) lane.decoder = std::make_unique<Decoder>(record, record_size, width, height);
}

void FrameLanes::decode(size_t count, const SliceDone& slice_done) {
  const size_t frame_samples = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < count; ++i) lanes[i].samples.resize(frame_samples);
  if (count == 1) {
    failed_lane = 0;
    Lane& lane = lanes[0];
    Decoder::SliceDone done;
    if (slice_done) done = [&](const SliceRect& rect) { slice_done(0, rect); };
    lane.decoder->decode_frame(lane.packet.data(), lane.packet.size(), lane.samples.data(), team, done);
    return;
  }
  run(count, [&](size_t index, Lane& lane) {
    Decoder::SliceDone done;
    if (slice_done) done = [&](const SliceRect& rect) { slice_done(index, rect); };
    lane.decoder->decode_frame(lane.packet.data(), lane.packet.size(), lane.samples.data(), done);
  });
}

void FrameLanes::run(size_t count, const std::function<void(size_t, Lane&)>& work) {
  try {
    team.run(count, [&](size_t index) { work(index, lanes[index]); });
  } catch (...) {
    failed_lane = team.failed_at();
    throw;
  }
}

}  // namespace kest::ffv1
