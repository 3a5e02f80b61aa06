// The SeekHead parser over exact payloads: what the writer makes, what
// other writers make, and damaged payloads, each child listed with its
// place, target and position.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/seek_head.h"
#include "test_support.h"

using kest::test::Bytes;
using kest::test::concat;
using kest::mkv::parse_seek_head;
using kest::mkv::SeekEntry;
using kest::mkv::SeekHead;
namespace ids = kest::mkv::ids;

namespace {

// An entry in one line: "<id>@<offset>+<size>", and for a Seek
// " ->[<target>/<bytes>]", " pos=<value>@<offset>/<bytes>", " other=<n>",
// " damaged@<fields_end>" where those are there.
std::string describe(const SeekEntry& entry) {
  char text[256];
  int n = std::snprintf(text, sizeof text, "%X@%llu+%llu", entry.id, static_cast<unsigned long long>(entry.offset),
                        static_cast<unsigned long long>(entry.size));
  std::string out(text, static_cast<size_t>(n));
  if (entry.has_target) {
    n = std::snprintf(text, sizeof text, " ->%X/%llu", entry.target,
                      static_cast<unsigned long long>(entry.target_size));
    out.append(text, static_cast<size_t>(n));
  }
  if (entry.has_position) {
    n = std::snprintf(text, sizeof text, " pos=%llu@%llu/%llu", static_cast<unsigned long long>(entry.position),
                      static_cast<unsigned long long>(entry.position_offset),
                      static_cast<unsigned long long>(entry.position_size));
    out.append(text, static_cast<size_t>(n));
  }
  if (entry.other_fields > 0) out += " other=" + std::to_string(entry.other_fields);
  if (!entry.whole) out += " damaged@" + std::to_string(entry.fields_end);
  return out;
}

std::vector<std::string> describe(const SeekHead& seek_head) {
  std::vector<std::string> lines;
  for (const SeekEntry& entry : seek_head.entries) lines.push_back(describe(entry));
  return lines;
}

// The writer's Seek entry: SeekID of the 4 ID bytes, an 8-byte SeekPosition.
Bytes writer_seek(Bytes id, Bytes position) {
  return concat({{0x4D, 0xBB, 0x92, 0x53, 0xAB, 0x84}, id, {0x53, 0xAC, 0x88}, position});
}

const Bytes kInfoId{0x15, 0x49, 0xA9, 0x66};
const Bytes kTracksId{0x16, 0x54, 0xAE, 0x6B};
const Bytes kCuesId{0x1C, 0x53, 0xBB, 0x6B};
const Bytes kZeroPosition(8, 0);
const Bytes kVoid21 = concat({{0xEC, 0x93}, Bytes(19, 0)});

}  // namespace

TEST(SeekHeadParser, ListsEveryChildWithItsPlaceTargetAndPosition) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<std::string> entries;
    bool whole;
    uint64_t end;
  };
  const Case cases[] = {
      {"empty", {}, {}, true, 0},
      {"the writer's, closed",
       concat({writer_seek(kInfoId, {0, 0, 0, 0, 0, 0, 0, 0x40}), writer_seek(kTracksId, {0, 0, 0, 0, 0, 0, 0, 0xA0}),
               writer_seek(kCuesId, {0, 0, 0, 0, 0, 0x01, 0x02, 0x03})}),
       {"4DBB@0+21 ->1549A966/4 pos=64@13/8", "4DBB@21+21 ->1654AE6B/4 pos=160@34/8",
        "4DBB@42+21 ->1C53BB6B/4 pos=66051@55/8"},
       true,
       63},
      {"the writer's before close(), and a Void for the Cues",
       concat({writer_seek(kInfoId, kZeroPosition), kVoid21}),
       {"4DBB@0+21 ->1549A966/4 pos=0@13/8", "EC@21+21"},
       true,
       42},
      // Another writer's shortest forms: a 1-byte SeekPosition first, the
      // SeekID after it.
      {"short fields in another order",
       {0x4D, 0xBB, 0x8B, 0x53, 0xAC, 0x81, 0x2A, 0x53, 0xAB, 0x84, 0x1C, 0x53, 0xBB, 0x6B},
       {"4DBB@0+14 ->1C53BB6B/4 pos=42@6/1"},
       true,
       14},
      // The ID with a leading zero byte is the same ID; 5 bytes past 32 bits
      // name nothing.
      {"a SeekID of 5 bytes",
       {0x4D, 0xBB, 0x88, 0x53, 0xAB, 0x85, 0x00, 0x1C, 0x53, 0xBB, 0x6B, 0x4D, 0xBB, 0x88, 0x53, 0xAB, 0x85, 0x01,
        0x1C, 0x53, 0xBB, 0x6B},
       {"4DBB@0+11 ->1C53BB6B/5", "4DBB@11+11 ->0/5"},
       true,
       22},
      {"a repeated SeekPosition and a Void inside a Seek: the last position counts",
       {0x4D, 0xBB, 0x8A, 0x53, 0xAC, 0x81, 0x05, 0xEC, 0x80, 0x53, 0xAC, 0x81, 0x07},
       {"4DBB@0+13 pos=7@12/1 other=2"},
       true,
       13},
      {"a Seek without fields, and an element of another kind",
       {0x4D, 0xBB, 0x80, 0xBF, 0x84, 1, 2, 3, 4},
       {"4DBB@0+3", "BF@3+6"},
       true,
       9},
      {"a Seek that runs past the payload", concat({writer_seek(kInfoId, kZeroPosition), {0x4D, 0xBB, 0x85, 0x53}}),
       {"4DBB@0+21 ->1549A966/4 pos=0@13/8"}, false, 21},
      {"a zero byte where the next child's ID begins", concat({writer_seek(kInfoId, kZeroPosition), {0x00, 0xEC}}),
       {"4DBB@0+21 ->1549A966/4 pos=0@13/8"}, false, 21},
      {"a child of unknown size", {0xEC, 0xFF, 0x00}, {}, false, 0},
      {"the payload ends inside a child's ID", {0xEC, 0x80, 0x4D}, {"EC@0+2"}, false, 2},
      // Damage inside a Seek ends its fields, not the list.
      {"a SeekPosition that runs past its Seek",
       concat({{0x4D, 0xBB, 0x8A, 0x53, 0xAB, 0x84}, kInfoId, {0x53, 0xAC, 0x88}, writer_seek(kCuesId, kZeroPosition)}),
       {"4DBB@0+13 ->1549A966/4 damaged@10", "4DBB@13+21 ->1C53BB6B/4 pos=0@26/8"},
       true,
       34},
      {"a zero byte inside a Seek, before any field",
       {0x4D, 0xBB, 0x82, 0x00, 0x00},
       {"4DBB@0+5 damaged@3"},
       true,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SeekHead parsed = parse_seek_head(c.payload.data(), c.payload.size());
    EXPECT_EQ(describe(parsed), c.entries);
    EXPECT_EQ(parsed.whole, c.whole);
    EXPECT_EQ(parsed.end, c.end);
  }
}

// The positions close() patches are where the parser finds them: what
// append_seek_entry (layout.h) writes comes back with its target, and its
// position's first byte at the offset the writer returned.
TEST(SeekHeadParser, FindsThePositionsTheWriterLeavesForClose) {
  Bytes payload;
  std::vector<uint64_t> offsets;
  const uint32_t targets[] = {ids::kInfo, ids::kTracks, ids::kAttachments, ids::kTags, ids::kCues};
  for (const uint32_t target : targets) offsets.push_back(kest::mkv::append_seek_entry(payload, target));
  const SeekHead parsed = parse_seek_head(payload.data(), payload.size());
  ASSERT_TRUE(parsed.whole);
  ASSERT_EQ(parsed.entries.size(), std::size(targets));
  for (size_t i = 0; i < parsed.entries.size(); ++i) {
    const SeekEntry& entry = parsed.entries[i];
    EXPECT_EQ(entry.target, targets[i]);
    EXPECT_EQ(entry.size, kest::mkv::kSeekEntrySize);
    EXPECT_EQ(entry.position_offset, offsets[i]);
    EXPECT_EQ(entry.position_size, kest::mkv::kSeekPositionSize);
  }
}
