#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "absl/time/time.h"

namespace monitor::spool {

// When the records from each noted position on were appended, kept in bounded memory: the newest
// entries exactly, older ones thinned so that an age read from them is overstated by at most
// their span / `keep`, however long nothing is done, in at most 3 * `keep` entries. Not
// thread-safe.
class AppendTimes {
 public:
  explicit AppendTimes(std::map<uint64_t, absl::Time> found, size_t keep = 4096)
      : times_(std::move(found)), keep_(keep) {}

  // The records from `first` on were appended at `now` (the newest so far).
  void Note(uint64_t first, absl::Time now);
  // When `position` was appended: the time of the entry at or before it; nullopt before the first.
  std::optional<absl::Time> At(uint64_t position) const;
  // Forgets entries whose records all lie below `oldest`.
  void ForgetBelow(uint64_t oldest);
  size_t size() const { return times_.size(); }

 private:
  std::map<uint64_t, absl::Time> times_;
  const size_t keep_;
};

}  // namespace monitor::spool
