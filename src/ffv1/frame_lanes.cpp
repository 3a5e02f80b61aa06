#include "ffv1/frame_lanes.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kest::ffv1 {

// Decoder::decode_frame over workers is defined here, beside the lanes, so
// that decoder.cpp, whose hot loops decode on one thread, compiles as it did
// without threads (its decode_slice is the same code).
//
// Each thread takes the next slice not yet taken, so that a thread whose
// slices are quick takes more of them; the slices of a frame touch nothing
// in common but the frame's layout, which they only read, and the carried
// states, each its own entry. A failing slice's error is kept, the lowest
// slice's kept last, and thrown once every thread has ended.
void Decoder::decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out, parallel::Workers& workers,
                           const SliceDone& slice_done) {
  const size_t threads = static_cast<size_t>(workers.threads());
  if (threads == 1) return decode_frame(data, size, frame_out, slice_done);
  start_frame(data, size);
  const size_t count = frame.slices.size();
  if (count == 1) {
    const SliceRect rect = decode_slice(data, frame.slices[0], 0, frame_out, scratch);
    if (slice_done) slice_done(rect);
  } else {
    thread_scratch.resize(threads);
    std::atomic<size_t> next_slice{0};
    std::mutex failure_lock;
    size_t failed_slice = count;
    std::exception_ptr failure;
    workers.run(std::min(threads, count), [&](size_t thread) {
      for (size_t k = next_slice++; k < count; k = next_slice++) {
        try {
          const SliceRect rect = decode_slice(data, frame.slices[k], k, frame_out, thread_scratch[thread]);
          if (slice_done) slice_done(rect);
        } catch (...) {
          std::lock_guard<std::mutex> guard(failure_lock);
          if (k < failed_slice) {
            failed_slice = k;
            failure = std::current_exception();
          }
        }
      }
    });
    if (failure) std::rethrow_exception(failure);
  }
  last_keyframe = keyframe;
  states_carried = intra_flag == 0;
}

FrameLanes::FrameLanes(parallel::Workers& workers, const uint8_t* record, uint64_t record_size, int32_t width,
                       int32_t height)
    : team(workers), width(width), height(height), lanes(static_cast<size_t>(workers.threads())) {
  if (record_size == 0) return;
  for (Lane& lane : lanes) lane.decoder = std::make_unique<Decoder>(record, record_size, width, height);
}

FrameLanes::Outcome FrameLanes::decode_frames(size_t first, size_t end, const Skip& skip, const Load& load,
                                              const FrameSliceDone& slice_done, const Between& between) {
  const size_t frame_samples = static_cast<size_t>(width) * static_cast<size_t>(height);
  const std::thread::id caller = std::this_thread::get_id();
  // Guards what follows, and load(). A frame is `finished` once decoded or
  // passed over; `outcome.done` is the first frame not finished.
  std::mutex taking;
  size_t next = first;
  bool stopped = false;
  std::vector<char> finished(end - first, 0);
  Outcome outcome{end, nullptr, false, first};
  const auto finish = [&](size_t frame) {
    finished[frame - first] = 1;
    while (outcome.done < end && finished[outcome.done - first]) ++outcome.done;
  };
  const auto fail = [&](size_t frame, std::exception_ptr error, bool loading) {
    std::lock_guard<std::mutex> guard(taking);
    if (frame < outcome.failed) {
      outcome.failed = frame;
      outcome.error = std::move(error);
      outcome.loading = loading;
    }
  };
  run(lanes.size(), [&](size_t, Lane& lane) {
    lane.samples.resize(frame_samples);
    const bool calling = between && std::this_thread::get_id() == caller;
    size_t frame = end;
    Decoder::SliceDone pass_on;
    if (slice_done) pass_on = [&](const SliceRect& rect) { slice_done(frame, lane.samples.data(), rect); };
    for (;;) {
      std::exception_ptr unread;
      {
        std::lock_guard<std::mutex> guard(taking);
        for (; next < end && skip && skip(next); ++next) finish(next);
        if (stopped || next >= std::min(end, outcome.failed)) return;
        frame = next++;
        try {
          load(frame, lane.packet);
        } catch (...) {
          unread = std::current_exception();
        }
      }
      if (unread) return fail(frame, unread, true);
      try {
        lane.decoder->decode_frame(lane.packet.data(), lane.packet.size(), lane.samples.data(), pass_on);
      } catch (...) {
        return fail(frame, std::current_exception(), false);
      }
      size_t done;
      {
        std::lock_guard<std::mutex> guard(taking);
        finish(frame);
        done = outcome.done;
      }
      if (calling && !between(done)) {
        std::lock_guard<std::mutex> guard(taking);
        stopped = true;
      }
    }
  });
  return outcome;
}

void FrameLanes::run(size_t count, const std::function<void(size_t, Lane&)>& work) {
  team.run(count, [&](size_t index) { work(index, lanes[index]); });
}

}  // namespace kest::ffv1
