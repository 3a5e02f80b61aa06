// Reading a file for the Matroska reader and the repair: a read-only file
// with 64-bit positions, where a read past the end is reported as short,
// never as garbage, and the reader's failures, which carry a kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace kest::mkv {

// A failure of the reader: a kest::Error whose message is "MKV reader: "
// followed by the detail, which says where in the file the problem lies.
// Its kind is damaged (the bytes contradict themselves or end too soon),
// not_archive (no Matroska file), unsupported (an intact Matroska file KEST
// does not read) or io (the file cannot be opened or read).
class ReaderError : public Error {
 public:
  ReaderError(ErrorKind kind, const std::string& detail) : Error(kind, "MKV reader: " + detail), text(detail) {}
  // The message without "MKV reader: ".
  const std::string& detail() const { return text; }

 private:
  std::string text;
};

// Throws ReaderError(kind, the printf-formatted detail).
[[noreturn]] void fail_reader(ErrorKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The printf-formatted text, for the reader's messages (at most 767 bytes).
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A file opened for reading. Positions are 64-bit, so files past 4 GiB are
// read correctly. Reads go straight to the system (pread), except small ones:
// those are served from a window of the next few dozen bytes, so that the
// heads of an element and of the block inside it cost one system call.
class FileReader {
 public:
  enum class OpenStatus { ok, cannot_open, not_regular_file };

  // A reader with no file; open() gives it one.
  FileReader() = default;
  // Opens `path`; ReaderError (io) "MKV reader: cannot open <path>", with
  // " (not a regular file)" for a folder, a device or a named pipe.
  explicit FileReader(const std::string& path);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Opens `path` without throwing. It is opened without blocking, so that a
  // named pipe is refused at once instead of waiting for a writer that may
  // never come.
  OpenStatus open(const std::string& path);

  const std::string& path() const { return file_path; }
  // The file's length when it was opened.
  int64_t size() const { return file_size; }

  // Reads up to `count` bytes at `position` into `out` and returns how many
  // were read: fewer than `count` only where the file ends. A position at or
  // past the end reads nothing. ReaderError (io) "MKV reader: read failed at
  // byte N" when the system reports an error.
  uint64_t read_at(int64_t position, uint8_t* out, uint64_t count);
  // Reads exactly `count` bytes, or throws ReaderError (damaged) "MKV
  // reader: file ends at byte N inside <what>".
  void read_exact(int64_t position, uint8_t* out, uint64_t count, const char* what);
  // The `count` bytes at `position` as a vector (read_exact).
  std::vector<uint8_t> read_bytes(int64_t position, uint64_t count, const char* what);

  // The system reads made so far, and the bytes they asked for.
  uint64_t reads() const { return read_count; }
  uint64_t bytes_read() const { return read_bytes_count; }

  // The bytes a small read fetches at once: an element head (up to 12
  // bytes) and a block header (up to 11) with room to spare.
  static constexpr uint64_t kWindowSize = 64;

 private:
  // Reads up to `count` bytes at `position` from the system.
  uint64_t read_through(int64_t position, uint8_t* out, uint64_t count);

  int descriptor = -1;
  std::string file_path;
  int64_t file_size = 0;
  uint8_t window[kWindowSize];
  int64_t window_position = -1;  // -1: the window holds nothing
  uint64_t window_size = 0;
  uint64_t read_count = 0;
  uint64_t read_bytes_count = 0;
};

}  // namespace kest::mkv
