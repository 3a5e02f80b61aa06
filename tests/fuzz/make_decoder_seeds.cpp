// Writes seed inputs for fuzz_decoder: streams that Encoder made for a few
// sizes, grids, models and tables, two frames each, in the target's input
// layout, with right CRCs and with the flags that keep them right under
// mutation; and the same streams under a record that says intra 0, which
// Encoder never writes, so that the fuzzer reaches frames that carry their
// context states on. Streams of effort levels 0 (Golomb-Rice) and 2 (sets
// of the wide family, initial states in the record) follow, with intra 1.
// Usage: make_decoder_seeds <folder>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ffv1/crc32.h"
#include "ffv1/encoder.h"
#include "ffv1/model.h"
#include "ffv1/range_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The configuration record of `encoder` with the given intra flag, written
// field by field as ffv1/encoder.h lays it out, the quantisation tables from
// the runs of their source tables.
Bytes record_with_intra(const kest::ffv1::Encoder& encoder, int intra) {
  const kest::ffv1::Config& config = encoder.configuration();
  Bytes record;
  kest::ffv1::RangeEncoder coder(record);
  uint8_t state[32];
  std::memset(state, 128, sizeof state);
  coder.put_symbol(state, 3, false);
  coder.put_symbol(state, 4, false);
  coder.put_symbol(state, config.coder_type, false);
  if (config.coder_type == 2) {
    for (int i = 1; i < 256; ++i) {
      coder.put_symbol(state, kest::ffv1::custom_state_transition()[i] - kest::ffv1::default_state_transition()[i],
                       true);
    }
  }
  coder.put_symbol(state, 0, false);   // colorspace
  coder.put_symbol(state, 16, false);  // bits per sample
  coder.put_bit(state[0], false);      // chroma planes
  coder.put_symbol(state, 0, false);
  coder.put_symbol(state, 0, false);
  coder.put_bit(state[0], false);      // extra plane
  coder.put_symbol(state, config.num_h_slices - 1, false);
  coder.put_symbol(state, config.num_v_slices - 1, false);
  coder.put_symbol(state, 2, false);
  for (int set = 0; set < 2; ++set) {
    for (int table = 0; table < 5; ++table) {
      const kest::ffv1::QuantRuns runs = kest::ffv1::encoder_quant_runs(set, table);
      uint8_t context[32];
      std::memset(context, 128, sizeof context);
      for (int k = 0; k < runs.count; ++k) coder.put_symbol(context, runs.lengths[k] - 1, false);
    }
  }
  coder.put_bit(state[0], false);
  coder.put_bit(state[0], false);
  coder.put_symbol(state, 1, false);  // ec
  coder.put_symbol(state, intra, false);
  coder.finish();
  const uint32_t crc = kest::ffv1::crc32_ieee(record.data(), record.size());
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(crc >> shift));
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_decoder_seeds <folder>\n");
    return 2;
  }
  struct Case {
    int32_t width, height, h_slices, v_slices, context_model, coder_type;
  };
  const Case cases[] = {{1, 1, 1, 1, 0, 1}, {8, 8, 2, 2, 1, 2}, {17, 5, 3, 1, 0, 2},
                        {32, 32, 4, 4, 1, 1}, {64, 3, 1, 3, 0, 2}, {5, 40, 1, 1, 1, 2}};
  int written = 0;
  for (int32_t effort : {1, 0, 2}) {
    for (const Case& c : cases) {
      const kest::ffv1::Config plain{c.width, c.height, c.h_slices, c.v_slices, c.context_model, c.coder_type};
      kest::ffv1::Encoder encoder(kest::ffv1::effort_config(plain, effort));
      std::vector<std::vector<uint16_t>> pictures;
      for (uint32_t seed : {2654435761u, 40503u}) {
        pictures.emplace_back(static_cast<size_t>(c.width) * c.height);
        for (size_t i = 0; i < pictures.back().size(); ++i) {
          pictures.back()[i] = static_cast<uint16_t>(i * seed >> 7);
        }
      }
      encoder.train(pictures[0].data(), 1, 2);
      if (effort == 1 && record_with_intra(encoder, 1) != encoder.extradata()) {
        std::fprintf(stderr, "make_decoder_seeds: the record written here differs from Encoder's\n");
        return 1;
      }
      std::vector<Bytes> frames;
      for (const std::vector<uint16_t>& samples : pictures) {
        frames.emplace_back();
        encoder.encode_frame(samples.data(), frames.back());
      }
      for (int intra : {1, 0}) {
        if (effort != 1 && intra == 0) continue;
        const Bytes record = effort == 1 ? record_with_intra(encoder, intra) : encoder.extradata();
        for (uint8_t flags : {0, 3}) {
          Bytes input{flags, static_cast<uint8_t>(c.width - 1), static_cast<uint8_t>(c.height - 1),
                      static_cast<uint8_t>(record.size() >> 8), static_cast<uint8_t>(record.size())};
          input.insert(input.end(), record.begin(), record.end());
          for (const Bytes& frame : frames) {
            input.push_back(static_cast<uint8_t>(frame.size() >> 8));
            input.push_back(static_cast<uint8_t>(frame.size()));
            input.insert(input.end(), frame.begin(), frame.end());
          }
          const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written++);
          std::FILE* file = std::fopen(path.c_str(), "wb");
          if (!file || std::fwrite(input.data(), 1, input.size(), file) != input.size() || std::fclose(file) != 0) {
            std::fprintf(stderr, "make_decoder_seeds: cannot write %s\n", path.c_str());
            return 1;
          }
        }
      }
    }
  }
  return 0;
}
