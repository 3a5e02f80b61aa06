// A file of many tiny blocks must not make the reader hold many times the
// file in memory: each block is 6 bytes in the file (an empty SimpleBlock),
// and the reader lists it in a record of 16. This program replaces the
// global operator new and delete with versions that count the bytes alive,
// reads such a file and checks the largest count reached against the
// blocks it holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "mkv/cue_index.h"
#include "mkv/reader.h"
#include "mkv/writer.h"

namespace {

size_t live_bytes = 0;
size_t peak_bytes = 0;

// Each block carries its size in front, so that delete knows what it frees.
constexpr size_t kPrefix = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kPrefix);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  live_bytes += size;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return static_cast<char*>(block) + kPrefix;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
  if (!block) return;
  void* start = static_cast<char*>(block) - kPrefix;
  live_bytes -= *static_cast<size_t*>(start);
  std::free(start);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using Bytes = std::vector<uint8_t>;

// An unfinished archive of one frame, then `count` empty SimpleBlocks (A3 84
// 81 00 00 80: track 1, relative timecode 0, a keyframe, no frame byte) in
// its open Cluster.
std::string write_many_blocks(size_t count) {
  const std::string path = "/tmp/kest_alloc_reader_" + std::to_string(::getpid()) + ".mkv";
  {
    kest::mkv::Writer writer;
    kest::mkv::TrackInfo track;
    track.width = 4;
    track.height = 4;
    writer.open(path, track);
    const Bytes frame(10, 1);
    writer.write_frame(frame.data(), frame.size(), true);
    writer.flush();
  }
  std::FILE* file = std::fopen(path.c_str(), "ab");
  const uint8_t block[] = {0xA3, 0x84, 0x81, 0x00, 0x00, 0x80};
  for (size_t i = 0; i < count; ++i) std::fwrite(block, 1, sizeof block, file);
  std::fclose(file);
  return path;
}

TEST(ReaderMemory, AFrameIndexTakesSixteenBytesABlock) {
  constexpr size_t kBlocks = 300000;
  const std::string path = write_many_blocks(kBlocks);
  const size_t before = live_bytes;
  peak_bytes = before;
  {
    kest::mkv::FileReader file(path);
    const kest::mkv::Archive archive = kest::mkv::read_archive(file);
    ASSERT_EQ(archive.frames.size(), kBlocks + 1);
    EXPECT_EQ(archive.frames.back().frame_size, 0u);
  }
  const size_t held = peak_bytes - before;
  std::printf("peak %zu bytes for %zu blocks (%.2f a block)\n", held, kBlocks, static_cast<double>(held) / kBlocks);
  // 16 bytes a record, and a little for the deque's map and the header.
  EXPECT_LT(held, kBlocks * 17 + 200000);
  std::remove(path.c_str());
}

}  // namespace
