// Speed of Decoder::decode_frame on 1024 x 1024 frames of three kinds, in
// megapixels per second of the thread's processor time (median of several
// runs). Slices 1 x 1 and 2 x 2, coder_type 2, both context models; every
// decoded frame is compared with the frame that was encoded.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_frames.h"
#include "ffv1/decoder.h"
#include "ffv1/encoder.h"

int main() {
  using kest::bench::kSide;
  constexpr int kRepetitions = 7;
  const kest::bench::FrameKind* kinds = kest::bench::frame_kinds();
  std::printf("decode_frame, %d x %d, coder_type 2, median of %d runs\n", kSide, kSide, kRepetitions);
  std::printf("%-28s %-7s %-14s %10s %12s\n", "frame", "slices", "context_model", "MP/s", "bytes/frame");
  int status = 0;
  for (int k = 0; k < kest::bench::kFrameKinds; ++k) {
    for (int32_t grid : {1, 2}) {
      for (int32_t context_model : {0, 1}) {
        kest::ffv1::Encoder encoder(kest::ffv1::Config{kSide, kSide, grid, grid, context_model, 2});
        std::vector<uint8_t> coded;
        encoder.encode_frame(kinds[k].frame.data(), coded);
        const std::vector<uint8_t> record = encoder.extradata();
        kest::ffv1::Decoder decoder(record.data(), record.size(), kSide, kSide);
        std::vector<uint16_t> decoded(kinds[k].frame.size());
        decoder.decode_frame(coded.data(), coded.size(), decoded.data());  // warm-up
        std::vector<double> seconds;
        for (int run = 0; run < kRepetitions; ++run) {
          const double start = kest::bench::thread_seconds();
          decoder.decode_frame(coded.data(), coded.size(), decoded.data());
          seconds.push_back(kest::bench::thread_seconds() - start);
        }
        if (decoded != kinds[k].frame) {
          std::printf("DECODED FRAME DIFFERS: ");
          status = 1;
        }
        std::sort(seconds.begin(), seconds.end());
        const double megapixels = double{kSide} * kSide / 1e6;
        std::printf("%-28s %-7s %-14d %10.1f %12zu\n", kinds[k].name, grid == 1 ? "1" : "2 x 2", context_model,
                    megapixels / seconds[kRepetitions / 2], coded.size());
      }
    }
  }
  return status;
}
