// Matroska tags: the Tags element byte for byte, and the parser on what the
// writer writes, on tags about tracks (skipped), on damage and on tags past
// its limits of depth, count and size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/tags.h"
#include "test_support.h"

using kest::mkv::SimpleTag;
using kest::test::Bytes;
using kest::test::concat;
using kest::test::text;

namespace {

// The payload of the one element in `element`.
Bytes payload_of(const Bytes& element) {
  kest::mkv::ElementHead head;
  const int taken = kest::mkv::decode_element_head(element.data(), element.size(), head);
  EXPECT_GT(taken, 0);
  return Bytes(element.begin() + taken, element.end());
}

std::vector<SimpleTag> parsed(const Bytes& payload, bool expect_whole = true) {
  std::vector<SimpleTag> tags;
  EXPECT_EQ(kest::mkv::parse_tags(payload.data(), payload.size(), tags), expect_whole);
  return tags;
}

void expect_same(const std::vector<SimpleTag>& got, const std::vector<SimpleTag>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].value, expected[i].value);
    expect_same(got[i].children, expected[i].children);
  }
}

}  // namespace

TEST(Tags, ElementBytes) {
  Bytes out;
  kest::mkv::append_tags(out, {{"units", "mm", {{"KEST_TYPE", "character", {}}}}, {"n", "", {}}});
  const Bytes type = concat({{0x67, 0xC8, 0x98, 0x45, 0xA3, 0x89}, text("KEST_TYPE"), {0x44, 0x87, 0x89},
                             text("character")});
  const Bytes units = concat({{0x67, 0xC8, 0xA8, 0x45, 0xA3, 0x85}, text("units"), {0x44, 0x87, 0x82}, text("mm"), type});
  const Bytes empty = {0x67, 0xC8, 0x87, 0x45, 0xA3, 0x81, 'n', 0x44, 0x87, 0x80};
  const Bytes targets = {0x63, 0xC0, 0x84, 0x68, 0xCA, 0x81, 0x32};
  const Bytes tag = concat({{0x73, 0x73, static_cast<uint8_t>(0x80 + targets.size() + units.size() + empty.size())},
                            targets, units, empty});
  EXPECT_EQ(out, concat({{0x12, 0x54, 0xC3, 0x67, static_cast<uint8_t>(0x80 + tag.size())}, tag}));
}

TEST(Tags, ParseGivesBackWhatWasWrittenWithUtf8AndLongValues) {
  const std::vector<SimpleTag> tags = {
      {"voxel_size", "[0.5, 0.5, 1.2]", {{"KEST_TYPE", "double", {}}}},
      {"Bemerkung", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC", {}},
      {"long", std::string(70000, 'x'), {{"a", "1", {{"b", "2", {}}}}}},
      {"", "", {}},
  };
  Bytes out;
  kest::mkv::append_tags(out, tags);
  expect_same(parsed(payload_of(out)), tags);
}

TEST(Tags, OnlyTagsAboutTheWholeFileAreKept) {
  // Another writer's tags: statistics about track 1, then a global one, in
  // two Tag elements; a Tag without Targets is about the whole file too.
  Bytes about_track;
  kest::mkv::append_uint_element(about_track, kest::mkv::ids::kTagTrackUid, 1);
  Bytes track_tag;
  kest::mkv::append_element(track_tag, kest::mkv::ids::kTargets, about_track);
  Bytes global_tag;
  Bytes file_tags;
  kest::mkv::append_tags(file_tags, {{"ENCODER", "Lavf", {}}});
  const Bytes file_tag = payload_of(payload_of(file_tags));  // Targets and the SimpleTag
  Bytes simple;
  kest::mkv::append_tags(simple, {{"DURATION", "00:00:01.0", {}}});
  const Bytes duration = payload_of(payload_of(simple));
  // duration = Targets (7 bytes) + SimpleTag; keep the SimpleTag only.
  track_tag.insert(track_tag.end(), duration.begin() + 7, duration.end());
  global_tag.insert(global_tag.end(), duration.begin() + 7, duration.end());
  Bytes payload;
  kest::mkv::append_element(payload, kest::mkv::ids::kTag, track_tag);
  kest::mkv::append_element(payload, kest::mkv::ids::kTag, file_tag);
  kest::mkv::append_element(payload, kest::mkv::ids::kTag, global_tag);
  expect_same(parsed(payload), {{"ENCODER", "Lavf", {}}, {"DURATION", "00:00:01.0", {}}});
}

TEST(Tags, DamageKeepsWhatCameBeforeIt) {
  Bytes out;
  kest::mkv::append_tags(out, {{"a", "1", {}}, {"b", "2", {}}});
  Bytes payload = payload_of(out);
  // Cut inside the second SimpleTag: the Tag runs past the payload.
  const Bytes cut(payload.begin(), payload.end() - 3);
  EXPECT_TRUE(parsed(cut, false).empty());
  // A size byte past the Tag's end inside it: the first tag is kept.
  Bytes damaged = payload;
  damaged[damaged.size() - 9] = 0xFF;  // the second SimpleTag's size: unknown
  const std::vector<SimpleTag> kept = parsed(damaged, false);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "a");
}

// A tag `depth` levels deep: level1 holds level2, and so on.
SimpleTag nested_tag(int depth) {
  SimpleTag deep{"level1", "v", {}};
  SimpleTag* at = &deep;
  for (int level = 2; level <= depth; ++level) {
    at->children.push_back({"level" + std::to_string(level), "v", {}});
    at = &at->children.back();
  }
  return deep;
}

// The message of parse_tags' error on the Tags element `element`, after
// `before` (read from earlier Tags elements), or "" when it reads without
// one; the error must be of kind damaged.
std::string limit_error(const Bytes& element, std::vector<SimpleTag> before) {
  const Bytes payload = payload_of(element);
  try {
    kest::mkv::parse_tags(payload.data(), payload.size(), before);
  } catch (const std::exception& e) {
    EXPECT_EQ(kest::kind_of(e), kest::ErrorKind::damaged) << e.what();
    return e.what();
  }
  return "";
}

Bytes tags_element(const std::vector<SimpleTag>& tags) {
  Bytes out;
  kest::mkv::append_tags(out, tags);
  return out;
}

// A file may claim any depth, count or size of tags; past the limits the
// parser stops with an error instead of following it, counting the tags of
// earlier Tags elements too. At each limit itself the tags are read.
TEST(Tags, LimitsOnDepthCountAndSizeAreDamage) {
  using kest::mkv::kMaxTagBytes;
  using kest::mkv::kMaxTagCount;
  using kest::mkv::kMaxTagDepth;
  const std::string deep = "the file's tags are nested deeper than 8 levels, more than KEST reads";
  const std::string many = "the file's tags number more than 200000, more than KEST reads";
  const std::string large = "the file's tags hold more than 32 MiB of names and values, more than KEST reads";
  // Most of the tags and bytes are those of earlier Tags elements, so that
  // few large elements are built.
  const std::vector<SimpleTag> flat(kMaxTagCount - 1, SimpleTag{"t", "", {}});
  const std::string bulk(kMaxTagBytes - 3, 'x');
  struct Case {
    const char* what;
    std::vector<SimpleTag> tags;
    std::vector<SimpleTag> before;
    std::string expected;
  } cases[] = {
      {"depth at the limit", {nested_tag(kMaxTagDepth)}, {}, ""},
      {"one level deeper", {nested_tag(kMaxTagDepth + 1)}, {}, deep},
      {"far deeper", {nested_tag(kMaxTagDepth * 100)}, {}, deep},
      {"count at the limit", {{"n", "", {}}}, flat, ""},
      {"one more, nested", {{"n", "", {{"m", "", {}}}}}, flat, many},
      {"one more in one element", [&] { auto more = flat; more.push_back({"u", "", {{"v", "", {}}}}); return more; }(),
       {}, many},
      // Names count with values: 1 + (limit - 3) + 1 + 1 is the limit.
      {"size at the limit", {{"a", "y", {}}}, {{"b", bulk, {}}}, ""},
      {"one byte more", {{"a", "yz", {}}}, {{"b", bulk, {}}}, large},
      {"one byte more in one element", {{"a", "yz", {}}, {"b", bulk, {}}}, {}, large},
  };
  for (Case& c : cases) EXPECT_EQ(limit_error(tags_element(c.tags), std::move(c.before)), c.expected) << c.what;
}
