// A fuzz input as a file, for the targets whose code reads files by path:
// written to a temporary file of this process, which is removed when the
// process ends. Every input overwrites the one before.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kest::fuzz {

class InputFile {
 public:
  // `extension`: what the reader under test takes the file for by its name.
  InputFile(const char* name, const char* extension = ".mkv") {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-fuzz-" + name + "-" + std::to_string(::getpid()) + extension;
  }
  ~InputFile() { std::remove(path_.c_str()); }

  // Writes the input; aborts when it cannot, as the target would test nothing.
  const std::string& write(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (!file || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
      std::fprintf(stderr, "fuzz: cannot write %s\n", path_.c_str());
      std::abort();
    }
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace kest::fuzz
