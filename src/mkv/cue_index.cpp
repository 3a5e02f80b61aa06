#include "mkv/cue_index.h"

#include <algorithm>
#include <cmath>

#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/seek_head.h"

namespace kest::mkv {

bool CueIndex::open(FileReader& file, Archive& archive) {
  *this = CueIndex();
  archive = Archive();
  archive.layout = scan_header(file);
  ArchiveLayout& layout = archive.layout;
  if (layout.segment_open_ended || layout.truncated || !layout.problem.empty()) return false;
  segment_end = layout.segment_end;
  const int64_t first_cluster = layout.scan_end;
  if (!find_cues(file, layout)) return false;
  // The header elements after the Clusters, the Cues among them, as the
  // scan finds them: Tags and Attachments there count whether or not the
  // SeekHead lists them.
  if (!list_segment_children(file, layout)) return false;
  const bool cues_listed = std::any_of(layout.children.begin(), layout.children.end(), [&](const SegmentChild& child) {
    return child.head.id == ids::kCues && child.head.position == cues_position;
  });
  if (!cues_listed) return false;
  read_header_elements(file, archive);

  // The rate and the frame count the writer had, proven by the
  // DefaultDuration and the Duration together: a rate that only comes near
  // the writer's would place frames a frame off once their timecodes part.
  if (archive.timecode_scale != kTimecodeScaleNs) return false;
  track = archive.video.number;
  if (!rate_behind_duration(archive.video.default_duration, archive.duration, &fps, &count)) return false;
  // Each frame is a block of at least 6 bytes.
  if (fps > 1000 || count > file.size() / 6) return false;
  if (!place_clusters(archive.cues, layout.segment.data_position, first_cluster)) return false;
  // The last Cluster holds the frames up to the count.
  return load_cluster(file, clusters.size() - 1);
}

bool CueIndex::find_cues(FileReader& file, const ArchiveLayout& layout) {
  // The header elements end where the first Cluster begins.
  ElementHead first;
  if (read_element_head(file, layout.scan_end, segment_end, first) != HeadStatus::ok || first.id != ids::kCluster) {
    return false;
  }
  const SegmentChild* seek_head = nullptr;
  bool info_found = false, tracks_found = false;
  for (const SegmentChild& child : layout.children) {
    if (child.head.id == ids::kSeekHead && !seek_head) seek_head = &child;
    info_found = info_found || child.head.id == ids::kInfo;
    tracks_found = tracks_found || child.head.id == ids::kTracks;
  }
  if (!seek_head || !info_found || !tracks_found || seek_head->truncated || seek_head->head.size > kMaxHeaderElement) {
    return false;
  }

  // The Cues, where the SeekHead says, after the Clusters.
  const int64_t origin = layout.segment.data_position;
  const std::vector<uint8_t> seeks = read_payload(file, *seek_head, "the SeekHead");
  for (const SeekEntry& entry : parse_seek_head(seeks.data(), seeks.size()).entries) {
    if (entry.target == ids::kCues && entry.has_position && cues_position < 0 &&
        entry.position < static_cast<uint64_t>(segment_end - origin)) {
      cues_position = origin + static_cast<int64_t>(entry.position);
    }
  }
  ElementHead cues_head;
  return cues_position > layout.scan_end &&
         read_element_head(file, cues_position, segment_end, cues_head) == HeadStatus::ok &&
         cues_head.id == ids::kCues && !cues_head.unknown_size && cues_head.data_end() <= segment_end &&
         cues_head.data_end() >= cues_head.data_position;
}

bool CueIndex::place_clusters(const std::vector<CuePointInfo>& cues, int64_t origin, int64_t first_cluster) {
  // The Clusters the writer makes for `count` frames, one CuePoint each.
  int64_t start = 0;
  while (start < count) {
    const size_t c = clusters.size();
    if (c >= cues.size()) return false;
    const CuePointInfo& cue = cues[c];
    const int64_t timecode = frame_timecode(start, fps);
    if (cue.track != track || cue.time != static_cast<uint64_t>(timecode) ||
        cue.cluster_position >= static_cast<uint64_t>(segment_end - origin)) {
      return false;
    }
    const int64_t position = origin + static_cast<int64_t>(cue.cluster_position);
    if (c == 0 ? position != first_cluster : position <= clusters.back().position) return false;
    clusters.push_back(ClusterSpan{timecode, position, start});
    start = next_cluster_frame(start, count, fps);
  }
  return clusters.size() == cues.size();
}

bool CueIndex::load_cluster(FileReader& file, size_t c) {
  loaded = SIZE_MAX;
  blocks.clear();
  const ClusterSpan& span = clusters[c];
  ElementHead head;
  if (read_element_head(file, span.position, segment_end, head) != HeadStatus::ok || head.id != ids::kCluster ||
      head.open_ended() || head.data_end() > segment_end || head.data_end() < head.data_position) {
    return false;
  }
  ArchiveLayout layout;
  layout.file_size = file.size();
  const int64_t end = scan_cluster(file, head, segment_end, layout);
  const ClusterInfo& cluster = layout.clusters.front();
  // Clusters follow one another, and the Cues follow the last. The Cluster
  // holds nothing but its Timecode and its blocks.
  const int64_t next = c + 1 < clusters.size() ? clusters[c + 1].position : cues_position;
  const int64_t last_frame = c + 1 < clusters.size() ? clusters[c + 1].first_frame : count;
  if (!layout.problem.empty() || layout.truncated || layout.stray_count > 0 || end != next || !cluster.has_timecode ||
      cluster.timecode != span.timecode || static_cast<int64_t>(layout.blocks.size()) != last_frame - span.first_frame) {
    return false;
  }
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    const BlockInfo block = layout.blocks[k];
    if (block.track != track || block.laced || block.truncated || !block.keyframe ||
        block.timecode != frame_timecode(span.first_frame + static_cast<int64_t>(k), fps)) {
      return false;
    }
  }
  blocks = std::move(layout.blocks);
  loaded = c;
  return true;
}

bool CueIndex::find(FileReader& file, int64_t index, BlockInfo& block) {
  if (index < 0 || index >= count || clusters.empty()) return false;
  // The last Cluster whose first frame is at or before `index`.
  const auto after = std::upper_bound(clusters.begin(), clusters.end(), index,
                                      [](int64_t frame, const ClusterSpan& span) { return frame < span.first_frame; });
  const size_t c = static_cast<size_t>(after - clusters.begin()) - 1;
  if (loaded != c && !load_cluster(file, c)) return false;
  block = blocks[static_cast<size_t>(index - clusters[c].first_frame)];
  return true;
}

}  // namespace kest::mkv
