// What several test files need: whole-file reads and writes, the message of
// a failure, and a fixture that gives each test a fresh temporary folder and
// removes it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "error.h"

namespace kest::test {

using Bytes = std::vector<uint8_t>;

// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The bytes of a text, without a terminator.
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The whole file; empty when it cannot be opened.
inline Bytes read_file(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + got);
  std::fclose(f);
  return out;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // fwrite's buffer must not be null, even for no bytes (an empty vector's may be).
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// The message of the exception `action` throws; empty when it throws none.
inline std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The kind of the exception `action` throws (kest::kind_of); `other` also
// when it throws none, which failure_of tells apart.
inline kest::ErrorKind failure_kind(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return kest::kind_of(e);
  }
  return kest::ErrorKind::other;
}

// A fresh folder under $TMPDIR (or /tmp) for every test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
};

}  // namespace kest::test
