// Frames decoded side by side, one on each thread of a Workers. Every lane
// (one per thread) has its own Decoder of the stream, since a decoder keeps
// scratch and states from frame to frame, its own coded frame and its own
// frame buffer, all kept from batch to batch: a batch allocates nothing once
// the lanes have grown to the frames' size.
//
// A frame may go to any lane only in a stream whose frames are all
// keyframes (intra 1). Frames that go on from the frame before belong on
// the decoder that decoded that one, in order; Decoder::decode_frame over
// the workers decodes their slices side by side instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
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
    std::vector<uint8_t> packet;       // the coded frame, filled by load() or the caller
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

  // Frames first..end-1 (numbered as the caller likes) of a stream whose
  // frames are all keyframes, decoded side by side. Each lane takes the next
  // frame not yet taken that skip(frame) does not pass over, has
  // load(frame, packet) fill its packet with the coded frame, decodes it into
  // its samples and takes the next, so that a lane whose frames decode
  // quickly takes more of them. load runs on one lane at a time: it may read
  // a file that all share. slice_done(frame, samples, rect) runs after each
  // slice, on the thread that decoded it.
  //
  // between(done), if given, runs on the thread that called decode_frames,
  // after each frame that thread decoded: the frames below `done` are then
  // all decoded or passed over, and what slice_done made of them may be
  // read. When it returns false, no lane takes another frame. The caller can
  // so report progress in order, and stop, while the lanes go on.
  //
  // No lane takes a frame after a failure it has seen. Unless between()
  // stopped them, the lanes have decoded or passed over every frame before
  // the first that failed when this returns.
  struct Outcome {
    size_t failed;             // the first frame that failed, `end` if none
    std::exception_ptr error;  // what it threw; null if none failed
    bool loading;              // load() threw it, not the decoder
    size_t done;               // the frames below it are decoded or passed over
  };
  using Skip = std::function<bool(size_t frame)>;
  using Load = std::function<void(size_t frame, std::vector<uint8_t>& packet)>;
  using FrameSliceDone = std::function<void(size_t frame, const uint16_t* samples, const SliceRect& rect)>;
  using Between = std::function<bool(size_t done)>;
  Outcome decode_frames(size_t first, size_t end, const Skip& skip, const Load& load,
                        const FrameSliceDone& slice_done, const Between& between = nullptr);

  // Runs work(index, lane(index)) for each lane below `count` over the
  // workers; throws the error of the lowest lane that failed, once all have
  // ended.
  void run(size_t count, const std::function<void(size_t, Lane&)>& work);

 private:
  parallel::Workers& team;
  int32_t width;
  int32_t height;
  std::vector<Lane> lanes;
};

}  // namespace kest::ffv1
