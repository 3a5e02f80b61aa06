// Speed of Encoder::encode_frame on 1024 x 1024 frames of three kinds, in
// megapixels per second of the thread's processor time (median of several
// runs; processor time, unlike wall time, barely moves when the machine runs
// other work). Slices 2 x 2, coder_type 2, both context models.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_frames.h"
#include "ffv1/encoder.h"

int main() {
  using kest::bench::kSide;
  constexpr int kRepetitions = 7;
  const kest::bench::FrameKind* kinds = kest::bench::frame_kinds();
  std::printf("encode_frame, %d x %d, slices 2 x 2, coder_type 2, median of %d runs\n", kSide, kSide,
              kRepetitions);
  std::printf("%-28s %-14s %10s %12s\n", "frame", "context_model", "MP/s", "bytes/frame");
  for (int k = 0; k < kest::bench::kFrameKinds; ++k) {
    for (int32_t context_model : {0, 1}) {
      kest::ffv1::Encoder encoder(kest::ffv1::Config{kSide, kSide, 2, 2, context_model, 2});
      std::vector<uint8_t> out;
      encoder.encode_frame(kinds[k].frame.data(), out);  // warm-up: grows the buffers
      std::vector<double> seconds;
      for (int run = 0; run < kRepetitions; ++run) {
        out.clear();
        const double start = kest::bench::thread_seconds();
        encoder.encode_frame(kinds[k].frame.data(), out);
        seconds.push_back(kest::bench::thread_seconds() - start);
      }
      std::sort(seconds.begin(), seconds.end());
      const double megapixels = double{kSide} * kSide / 1e6;
      std::printf("%-28s %-14d %10.1f %12zu\n", kinds[k].name, context_model,
                  megapixels / seconds[kRepetitions / 2], out.size());
    }
  }
  return 0;
}
