/*
 * Keeps two byte strings, the current content and a copy of it taken at each successful sync, so a
 * test can compare what was written with what would survive a crash. Writes, truncations and
 * overwrites change the current content alone; a sync copies it whole. The fault switches are
 * checked first in reads, writes and syncs, so an injected failure leaves content and counters as
 * they were. One mutex covers all of this state.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "spool/spool_file.h"

namespace monitor::test {

// A SpoolFile in memory, for the parts of the spool tested without a folder: what was written
// and what was synced, and a fault to put in (the next writes, syncs or reads fail). Thread-safe.
class MemorySpoolFile final : public spool::SpoolFile {
 public:
  absl::StatusOr<size_t> ReadAt(int64_t offset, char* buffer, size_t size) override {
    absl::MutexLock lock(&mu_);
    if (fail_reads_) return absl::UnavailableError("read memory file: injected");
    // At or past the end a read succeeds with zero bytes, not an error.
    if (offset >= std::ssize(data_)) return size_t{0};
    // A read across the end comes back short: with 10 bytes held, 4 asked for at offset 8 give n =
    // 2.
    const size_t n = std::min(size, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, data_.data() + offset, n);
    return n;
  }
  absl::Status WriteAt(int64_t offset, std::string_view data, size_t& written) override {
    absl::MutexLock lock(&mu_);
    // Set before the fault check, so a failed write reports zero bytes written.
    written = 0;
    if (fail_writes_) return absl::ResourceExhaustedError("write memory file: no space left");
    ++writes_;
    // Growth must come first, since replace throws when the offset lies past the end. With 4 bytes
    // held, writing 3 at offset 6 resizes to 9 and leaves bytes 4 and 5 as NUL.
    if (std::ssize(data_) < offset + std::ssize(data)) data_.resize(offset + data.size(), '\0');
    data_.replace(static_cast<size_t>(offset), data.size(), data);
    written = data.size();
    return absl::OkStatus();
  }
  absl::Status Sync() override {
    absl::MutexLock lock(&mu_);
    if (fail_syncs_) return absl::UnavailableError("sync memory file: injected");
    ++syncs_;
    synced_ = data_;
    return absl::OkStatus();
  }
  // Can also lengthen the file, filling with NULs. No fault switch applies, and the synced copy
  // keeps its old length until the next Sync.
  absl::Status Truncate(int64_t size) override {
    absl::MutexLock lock(&mu_);
    data_.resize(static_cast<size_t>(size), '\0');
    return absl::OkStatus();
  }
  absl::StatusOr<int64_t> Size() override {
    absl::MutexLock lock(&mu_);
    return std::ssize(data_);
  }
  absl::StatusOr<absl::Time> ModifiedTime() override { return absl::UnixEpoch(); }

  std::string data() const {
    absl::MutexLock lock(&mu_);
    return data_;
  }
  // What the last Sync put on stable storage: what a crash would leave.
  std::string synced() const {
    absl::MutexLock lock(&mu_);
    return synced_;
  }
  // Changes content behind the spool's back: it works even while writes are set to fail and isn't
  // counted in writes().
  void Overwrite(int64_t offset, std::string_view bytes) {
    absl::MutexLock lock(&mu_);
    data_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  }
  int writes() const {
    absl::MutexLock lock(&mu_);
    return writes_;
  }
  int syncs() const {
    absl::MutexLock lock(&mu_);
    return syncs_;
  }
  // Stays in force for every later write until called with false.
  void FailWrites(bool fail) {
    absl::MutexLock lock(&mu_);
    fail_writes_ = fail;
  }
  void FailSyncs(bool fail) {
    absl::MutexLock lock(&mu_);
    fail_syncs_ = fail;
  }
  void FailReads(bool fail) {
    absl::MutexLock lock(&mu_);
    fail_reads_ = fail;
  }

 private:
  mutable absl::Mutex mu_;
  std::string data_ ABSL_GUARDED_BY(mu_);
  std::string synced_ ABSL_GUARDED_BY(mu_);
  int writes_ ABSL_GUARDED_BY(mu_) = 0;
  int syncs_ ABSL_GUARDED_BY(mu_) = 0;
  bool fail_writes_ ABSL_GUARDED_BY(mu_) = false;
  bool fail_syncs_ ABSL_GUARDED_BY(mu_) = false;
  bool fail_reads_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace monitor::test
