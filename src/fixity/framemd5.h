// Frame checksums: the MD5 of every frame's samples, kept as a manifest in
// the text format of ffmpeg's framemd5 muxer, so that the manifest of an
// archive and `ffmpeg -i archive.mkv -pix_fmt gray16le -f framemd5 -` agree
// line for line, header aside.
//
// A frame is hashed as its gray16le bytes: rows top first, each row left to
// right, every sample two bytes, low byte first. That is the byte order of a
// row-major uint16 frame on a little-endian machine, so there the frame is
// hashed where it lies; a big-endian machine swaps each sample's bytes on the
// way, a few kilobytes at a time.
//
// The manifest (version 2 of the format):
//
//     #format: frame checksums
//     #version: 2
//     #hash: MD5
//     #software: KEST 0.1.0
//     #tb 0: 1/25                       time base: 1 / frame rate, a fraction
//     #media_type 0: video
//     #codec_id 0: rawvideo
//     #dimensions 0: 32x16
//     #sar 0: 1/1
//     #stream#, dts,        pts, duration,     size, hash
//     0,          0,          0,        1,     1024, 4e64fdac304cf07d1e6caaa459ad0976
//     0,          1,          1,        1,     1024, bef14ea88d4f470141fb8a43da3ce852
//
// A data line is the stream (0, the video), the frame's decoding and
// presentation times and its duration in ticks of the time base (frame k,
// 0-based, is at tick k and lasts one tick), the frame's size in bytes
// (2 x width x height) and the digest in lower-case hex; the numbers are
// right-aligned in fields of 10, 10, 8 and 8 characters. Lines that begin
// with '#' are the header and comments.
//
// An archive whose frames lie at times of their own has the line
// kOwnTimesLine before its first data line: each line's dts and pts are
// then its frame's time in ticks (time_ticks), as ffmpeg prints them with
// `-fps_mode passthrough`, and frames are numbered by the order of their
// lines, since two frames may share a time.
//
// An archive that holds more than its frames (tags, attached files, a date)
// has the line kDataSetLine + the MD5 of those (archive/data_set.h) before
// its first data line, which kest_verify() compares with the file's.
//
// MD5 comes from OpenSSL's libcrypto (the EVP interface), whose MD5 is
// written in assembly for the common processors.
//
// Errors are kest::Error: io for a file that cannot be opened, written or
// renamed ("framemd5 manifest: ..."), unsupported for a manifest of another
// hash, other when libcrypto cannot give MD5 (a FIPS-only build).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct evp_md_ctx_st;

namespace kest::fixity {

using Digest = std::array<uint8_t, 16>;

// The digest as 32 lower-case hex digits.
std::string hex(const Digest& digest);

// MD5 through one libcrypto context, reused from frame to frame.
class FrameHasher {
 public:
  FrameHasher();
  FrameHasher(const FrameHasher&) = delete;
  FrameHasher& operator=(const FrameHasher&) = delete;
  ~FrameHasher();

  // The MD5 of `size` bytes.
  Digest bytes(const void* data, size_t size);
  // The MD5 of `count` samples in this machine's order, as gray16le bytes.
  Digest gray16le(const uint16_t* samples, size_t count);
  // The MD5 of `count` samples whose two bytes are each swapped first: what
  // gray16le() does on a big-endian machine.
  Digest gray16le_swapped(const uint16_t* samples, size_t count);

 private:
  void start();
  void add(const void* data, size_t size);
  Digest finish();

  evp_md_ctx_st* context = nullptr;
};

// What the header says of the stream.
struct StreamInfo {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 25;
  std::string software = "KEST";  // the #software line, e.g. "KEST 0.1.0"
};

// A frame rate as a fraction num / den in lowest terms.
struct Fraction {
  int64_t num = 0;
  int64_t den = 1;
};

// The fraction that is `fps`: the first convergent of its continued fraction
// whose quotient, computed as one division of doubles, is `fps` exactly, as
// R computes 30000/1001, 0.5 or 29.97 (30000/1001, 1/2, 2997/100); for a
// rate no fraction of terms below 2^31 gives exactly, the last convergent
// within that bound. The time base of the manifest is its inverse.
Fraction rate_fraction(double fps);

// The header lines, each ending in '\n'.
std::string header(const StreamInfo& stream);

// The comment that says a manifest's frames lie at times of their own.
constexpr const char* kOwnTimesLine = "#frame times: own (dts and pts); frames are numbered in line order";

// The comment that gives the MD5 of what an archive holds beside its frames
// (archive/data_set.h), before the digest in hex.
constexpr char kDataSetLine[] = "#data set md5: ";
// The comment, last in the manifest of a finished archive whose frames lie
// at times of their own, that gives the chained MD5 of their times
// (archive/data_set.h), before the digest in hex.
constexpr char kFrameTimesLine[] = "#frame times md5: ";

// A time of `timecode` milliseconds in ticks of the time base 1 / `fps`
// (rate_fraction), rounded half away from zero, as ffmpeg rescales a
// Matroska timestamp.
int64_t time_ticks(int64_t timecode, double fps);

// The data line of frame `index` (0-based) of `size` bytes, with its '\n';
// `md5` is the digest in hex.
std::string data_line(int64_t index, uint64_t size, const Digest& digest);
std::string data_line(int64_t index, uint64_t size, const std::string& md5);
// The same at `ticks` (dts and pts) instead of the frame's number.
std::string timed_data_line(int64_t ticks, uint64_t size, const Digest& digest);

// A manifest read back. Data lines of streams other than 0 (another track's
// checksums in a manifest ffmpeg wrote for a file with sound) are skipped.
struct Manifest {
  struct Line {
    int64_t frame = 0;       // 0-based: the line's dts, or its place among the
                             // lines of a manifest of frames at their own times
    uint64_t size = 0;
    std::string md5;         // 32 lower-case hex digits
    size_t number = 0;       // 1-based line number in the text
  };
  struct Problem {
    size_t number = 0;       // 1-based line number
    std::string text;        // e.g. "not a frame checksum line"
    int64_t frame = -1;      // the frame a repeated line names; -1 for other problems
  };
  std::vector<Line> lines;
  std::vector<Problem> problems;
  // Where every text line starts and ends (the end past its '\n'), for
  // rewriting the text: number n is spans[n - 1].
  std::vector<std::pair<size_t, size_t>> spans;
  bool last_line_cut = false;  // the text ends inside a line that is not a frame line
  bool has_header = false;     // it has a line that begins with '#'
  bool own_times = false;      // it has kOwnTimesLine
  std::string data_set_md5;    // from a line "#data set md5: <hex>" (archive/data_set.h); "" without
  std::string times_md5;       // from a line "#frame times md5: <hex>"; "" without

  // Out of line, so that code using a manifest does not inline its members'
  // handling (it keeps the library small).
  Manifest();
  Manifest(Manifest&&) noexcept;
  Manifest& operator=(Manifest&&) noexcept;
  ~Manifest();

  // The line of `frame`, nullptr when there is none.
  const Line* find(int64_t frame) const;
  // The lines of the frames from `frame` on, in the order of their frames.
  std::vector<const Line*> lines_from(int64_t frame) const;

 private:
  friend Manifest parse_manifest(const std::string& text);
  // Keeps the first line of each frame, in `lines` and `by_frame`; a later
  // line of the same frame becomes a problem, among the others in line
  // order.
  void keep_first_lines();
  std::vector<size_t> by_frame;  // indices into `lines`, in the order of their frames
};

// Reads manifest text. A data line is "stream, dts, pts, duration, size,
// hash" with any spaces around the commas; a line that is not, or that
// names a frame an earlier line names too, is listed in `problems`. A
// "#hash:" line that names another hash than MD5 throws (unsupported).
Manifest parse_manifest(const std::string& text);

// Decoded frames hashed and judged against a manifest, as kest_verify's
// decoding check does.
class FrameCheck {
 public:
  FrameCheck();
  FrameCheck(const FrameCheck&) = delete;
  FrameCheck& operator=(const FrameCheck&) = delete;
  ~FrameCheck();

  // Reads the manifest at `path` (read_text_file, parse_manifest) to judge
  // frames by; without one, judge() finds nothing wrong.
  void compare_with(const std::string& path);
  const Manifest& manifest() const { return listed; }

  // Keeps the manifest's lines of the frames from `frame` on
  // (Manifest::lines_from) as selected_lines().
  void select_lines_from(int64_t frame);
  const std::vector<const Manifest::Line*>& selected_lines() const { return beyond; }

  // The MD5 of a decoded frame (FrameHasher::gray16le) in hex.
  std::string hash(const uint16_t* samples, size_t count);
  // Judges frame `frame` (0-based) of `bytes` bytes by its line, with `md5`
  // the hex MD5 of the decoded frame (hash(), or a FrameHasher of another
  // thread), null when it was not decoded, and adds what is wrong to
  // `problem` ("; " between two): "not in the manifest"; for a decoded frame
  // "size mismatch: the manifest gives N bytes, the frame has M" or "MD5
  // mismatch", which replace `problem`.
  void judge(int64_t frame, uint64_t bytes, const std::string* md5, std::string& problem) const;

 private:
  Manifest listed;
  bool with_manifest = false;
  std::vector<const Manifest::Line*> beyond;
  FrameHasher hasher;
};

// The most bytes read_text_file() reads of a manifest: lines of about 75
// bytes for some 14 million frames, far more than an archive holds, and a
// bound on the memory a file put beside an archive can take.
constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 30;

// The whole file at `path` as text. Only a regular file is read, and it is
// opened without blocking (a named pipe or a device at `path` is refused,
// not waited on or read for ever): kest::Error io when it is not one or
// cannot be read, damaged when it holds more than `max_bytes`.
std::string read_text_file(const std::string& path, uint64_t max_bytes = kMaxManifestBytes);

// Replaces the file at `path` with `text` in one step: the text goes into a
// new file in the same folder, which is then renamed onto `path`.
void replace_text_file(const std::string& path, const std::string& text);

// The manifest text made from `text` (a manifest as found beside an
// archive, possibly cut or lost) for the archive as the repair left it:
// lines for the frames of `added` (those the archive holds but the text has
// no line for) are appended in their order, each run of consecutive frames
// after a comment that says they were hashed from the archive by
// kest_repair, not from the source; a last line cut short is dropped. Every
// other line is kept as it was, those of frames the archive lacks too: they
// are what shows that those frames were written and are lost. A text
// without a header that gets lines gets `stream`'s header first. A frame at
// a time of its own is listed at that time, after kOwnTimesLine where the
// text has none yet, as the manifest written with it lists it. Where the
// text has no kFrameTimesLine (a session that stopped before it closed),
// `times_md5` (hex; "" for none) goes in as that line, after a comment that
// says it was hashed from the archive.
struct AddedFrame {
  int64_t frame = 0;      // 0-based
  std::string md5;        // hex
  int64_t timecode = -1;  // milliseconds, for a frame at a time of its own; -1 otherwise
};
std::string repaired_manifest(const std::string& text, const Manifest& manifest, const std::vector<AddedFrame>& added,
                              const StreamInfo& stream, const std::string& times_md5 = "");

// What repair_manifest_file found and did.
struct ManifestRepair {
  int64_t removed = 0;          // lines dropped: a last line cut short
  int64_t beyond_lines = 0;     // lines kept of frames from `frames` on, which the archive lacks
  std::vector<int64_t> beyond;  // their frames (0-based), ascending, each once
  bool times_added = false;     // the frames' times MD5 went in, hashed from the archive
};

// Repairs the manifest file at `path` beside an archive of `frames` frames
// so (repaired_manifest), replacing it only when its text changes.
ManifestRepair repair_manifest_file(const std::string& path, int64_t frames, const std::vector<AddedFrame>& added,
                                    const StreamInfo& stream, const std::string& times_md5 = "");

// The manifest of a stream being written: the header at open, then one line
// for each frame, each handed to the system (flushed) before add_digest()
// returns, so that a process killed after it leaves the line in the file.
// Once a write has failed every later add_digest() fails the same way, so
// that the manifest never skips a frame.
class ManifestWriter {
 public:
  ManifestWriter() = default;
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;
  // Closes the file as it stands; never throws.
  ~ManifestWriter();

  // Creates or empties the file at `path` and writes the header; should
  // that fail, the file is removed.
  void open(const std::string& path, const StreamInfo& stream);
  // Appends the line of frame `index`, whose samples hashed to `digest`
  // (FrameHasher::gray16le, on whichever thread converted the frame).
  void add_digest(int64_t index, const Digest& digest);
  // The same for a frame at a time of its own, `timecode` milliseconds;
  // the first such line comes after kOwnTimesLine.
  void add_timed_digest(const Digest& digest, int64_t timecode);
  // Appends the comment line `line` (which begins with '#'), before the
  // frames' lines.
  void add_comment(const std::string& line);
  // Takes the line of the last add_digest() back out of the file, for a
  // frame that the archive refused after all, so that the frame that takes
  // its place gets the only line of its number. Never throws; should the
  // file not be cut back, every later add_digest() fails.
  void retract_frame() noexcept;
  // Closes the file; io error when the system reports a failure.
  void close();
  // Closes and removes the file (a stream that ended without frames).
  void discard();

  const std::string& file_path() const { return path; }

 private:
  void write(const std::string& text);

  std::FILE* file = nullptr;
  std::string path;
  size_t samples = 0;
  double fps = 25;
  bool own_times = false;   // kOwnTimesLine is written
  int64_t line_start = -1;  // where the last line begins, -1 when there is none to take back
  const char* failure = nullptr;
};

}  // namespace kest::fixity
