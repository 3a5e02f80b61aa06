// Frames decoded side by side, one on each thread of a Workers. Every lane
// (one per thread) has its own Decoder of the stream, since a decoder keeps
// scratch and states from frame to frame, its own coded frame and its own
// frame buffer, all kept from batch to batch: a batch allocates nothing once
// the lanes have grown to the frames' size.
//
// A frame may go to any lane only in a stream whose frames are all
// keyframes (intra 1). Frames that go on from the frame before belong on
// the decoder that decoded that one, in order; for them decode() with a
// batch of one frame decodes its slices side by side instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ffv1/decoder.h"
#include "parallel/workers.h"

namespace kest::ffv1 {

class FrameLanes {
 public:
  struct Lane {
    std::unique_ptr<Decoder> decoder;  // null for lanes made without a record
    std::vector<uint8_t> packet;       // the coded frame, filled by the caller
    std::vector<uint16_t> samples;     // the decoded frame, row-major
  };

  // A lane for each thread of `workers` (which must outlive this), each
  // with a decoder of the width x height stream of `record`, or none when
  // `record_size` is 0. Throws as the Decoder does.
  FrameLanes(parallel::Workers& workers, const uint8_t* record, uint64_t record_size, int32_t width,
             int32_t height);

  size_t size() const { return lanes.size(); }
  Lane& lane(size_t index) { return lanes[index]; }
  parallel::Workers& workers() { return team; }

  // Decodes the packet of each lane below `count` (at most size()) into its
  // samples, calling slice_done(lane, rect) after each slice, on the thread
  // that decoded it. A batch of one frame has its slices decoded side by
  // side. Throws the error of the lowest failing lane, which failed_at()
  // then names; the lanes below it have decoded their frames.
  using SliceDone = std::function<void(size_t lane, const SliceRect& rect)>;
  void decode(size_t count, const SliceDone& slice_done);

  // Runs work(index, lane(index)) for each lane below `count` over the
  // workers; throws as decode().
  void run(size_t count, const std::function<void(size_t, Lane&)>& work);

  size_t failed_at() const { return failed_lane; }

 private:
  parallel::Workers& team;
  int32_t width;
  int32_t height;
  std::vector<Lane> lanes;
  size_t failed_lane = 0;
};

}  // namespace kest::ffv1
