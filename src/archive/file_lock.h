// Files being written. An archive writer holds an advisory lock (flock) on
// its file from open to close, abort or the finalizer, and so does a repair
// while it works. The lock belongs to the open file, not to the name, so two
// spellings of one path or a link to it are the same file; and it is seen
// by every process on the machine (and, where the file system passes flock
// locks on, as Linux's NFS client does, on other machines), so a second
// writer in this or another R process, a repair, the container self-check
// or kest_save()'s rename cannot take over a file that is being written:
// such a file would be truncated or replaced under its writer, and both
// would report success on a file neither can read back. Devices (/dev/null)
// are neither locked nor refused.
#pragma once

namespace kest::archive {

// The message of a file that another writer holds, with the path in it.
// R's kest_save() says the same before it renames onto a path.
constexpr char kBusyMessageStart[] = "an open archive session is writing ";
constexpr char kBusyMessageEnd[] = "; close or abort it first";

// Throws kest::Error (busy) "an open archive session is writing <path>;
// close or abort it first" when `path` is a file being written.
void refuse_file_being_written(const char* path);
// True when `path` is a regular file whose lock another writer holds.
bool file_being_written(const char* path);

// The lock on one file, held for as long as the object lives.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Locks the regular file at `path`, if there is one (false when there is
  // none yet, or it is a device); throws the busy error of
  // refuse_file_being_written() when another writer holds its lock. Called
  // before a file is truncated and again once it exists.
  bool take(const char* path);
  bool held() const { return descriptor >= 0; }

 private:
  int descriptor = -1;
};

}  // namespace kest::archive
