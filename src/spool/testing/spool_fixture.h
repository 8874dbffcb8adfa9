#pragma once

#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "common/file.h"
#include "common/testing/temp_directory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spool/spool.h"
#include "spool/spool_file.h"
#include "spool/testing/append.h"

// What the spool's tests share: a spool in a folder of its own, records to append and take,
// the offsets of records, and a child process to die in.
namespace monitor::spool {

constexpr int64_t kHeader = 24;

inline std::unique_ptr<Spool> OpenSpool(const SpoolOptions& options, Recovery* recovery = nullptr) {
  absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(options, recovery);
  EXPECT_TRUE(spool.ok()) << spool.status();
  return spool.ok() ? std::move(*spool) : nullptr;
}

inline std::vector<uint64_t> Positions(const std::vector<Record>& records) {
  std::vector<uint64_t> positions;
  for (const Record& record : records) positions.push_back(record.position);
  return positions;
}

// Takes every record there is, one Take of up to `max` at a time, until none comes.
inline std::vector<Record> TakeAll(Spool& spool, size_t max = 1000) {
  std::vector<Record> all;
  while (true) {
    std::vector<Record> records = spool.Take(max, 0, absl::ZeroDuration()).records;
    if (records.empty()) return all;
    for (Record& record : records) all.push_back(std::move(record));
  }
}

inline std::vector<std::string> SegmentFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".seg")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Payload(uint64_t n, size_t size = 40) {
  std::string payload = absl::StrCat("record ", n, " ");
  payload.resize(std::max(size, payload.size()), static_cast<char>('a' + n % 26));
  return payload;
}

class SpoolTest : public ::testing::Test {
 protected:
  SpoolOptions Options() const {
    SpoolOptions options;
    options.dir = dir_.Join("spool");
    return options;
  }
  std::string SpoolDir() const { return dir_.Join("spool"); }

  // Appends `count` records of Payload(n, size), n counting from `from`; expects each to be
  // stored at position n.
  static void AppendRecords(Spool& spool, uint64_t from, uint64_t count, size_t size = 40) {
    for (uint64_t n = from; n < from + count; ++n) {
      absl::StatusOr<uint64_t> position = test::AppendAndWait(spool, 7, Payload(n, size));
      ASSERT_TRUE(position.ok()) << position.status();
      ASSERT_EQ(*position, n);
    }
  }

  // A spool in `dir` that holds `count` records of Payload(n) (64 bytes each, header included).
  static SpoolOptions SpoolWith(const test::TempDirectory& dir, uint64_t count) {
    SpoolOptions options;
    options.dir = dir.Join("spool");
    std::unique_ptr<Spool> spool = OpenSpool(options);
    AppendRecords(*spool, 1, count);
    return options;
  }

  test::TempDirectory dir_;
};

inline int RunInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every file in `dir`: name -> content.
inline std::map<std::string, std::string> FolderContents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    contents.emplace(entry.path().filename().string(), *ReadFile(entry.path().string()));
  }
  return contents;
}

inline int64_t OffsetOf(uint64_t position, size_t payload = 40) {
  return static_cast<int64_t>((position - 1) * (kHeader + payload));
}

inline void FlipByte(const std::string& path, int64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(offset);
  char c = 0;
  file.read(&c, 1);
  c = static_cast<char>(c ^ 0x5A);
  file.seekp(offset);
  file.write(&c, 1);
}

// Writes `bytes` at `offset` of the file at `path`, as a write the process did not finish.
inline void WriteAt(const std::string& path, int64_t offset, std::string_view bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a spool's segment files together, room made ahead included.
inline uintmax_t SegmentFileBytes(const std::string& dir) {
  uintmax_t bytes = 0;
  for (const std::string& name : SegmentFiles(dir))
    bytes += std::filesystem::file_size(dir + "/" + name);
  return bytes;
}

// A segment file whose reads fail while `failing` is set.

}  // namespace monitor::spool
