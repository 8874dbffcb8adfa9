#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "storage/timestamp.h"

namespace monitor::storage {

// The values of one statement in placeholder order ($1 first), each already in the form the
// database receives it:
//   text                 unchanged; sent in binary form, so a NUL inside it reaches the database
//                        (which refuses it) instead of cutting the value short
//   32/64-bit integers   signed decimal
//   64-bit unsigned      signed decimal; 2^63 or more is refused (see status())
//   64-bit float         plain decimal, shortest round trip, no exponent; NaN, +Inf, -Inf
//   timestamp            see FormatTimestamp
// Text values are borrowed: the text they point at must outlive every use of these values.
// Not thread-safe; values are built and sent by one thread at a time.
class BoundValues {
 public:
  BoundValues() = default;
  BoundValues(BoundValues&&) = default;
  BoundValues& operator=(BoundValues&&) = default;
  BoundValues(const BoundValues&) = delete;
  BoundValues& operator=(const BoundValues&) = delete;

  void Reserve(size_t count);

  void AddText(absl::string_view text);
  // A text that does not outlive the call (a value made for this statement), copied.
  void AddTextCopy(absl::string_view text);
  void AddInt64(int64_t value);
  void AddUint64(uint64_t value);
  void AddDouble(double value);
  void AddTimestamp(const Timestamp& time);
  // Appends all of `other`'s values, exactly as they are: its borrowed texts stay borrowed (from
  // the same place), its other values are copied. Takes over its refusal if these have none.
  void Append(const BoundValues& other);

  size_t size() const { return entries_.size(); }

  // OK, or the refusal of the first value that cannot be bound. A statement whose values are
  // not OK must not be sent.
  const absl::Status& status() const { return status_; }

  // The value at `index` as it is sent, and whether it is sent in binary form (texts only).
  absl::string_view value(size_t index) const;
  bool binary(size_t index) const { return entries_[index].binary; }

  // The three parallel arrays libpq takes for a statement's parameters. Valid until these values
  // change or go away.
  struct LibpqParams {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };
  void ToLibpq(LibpqParams* params) const;

 private:
  struct Entry {
    const char* borrowed;  // null: the value lives in rendered_ at `offset`
    uint32_t offset;
    uint32_t length;
    bool binary;
  };

  // Appends the value rendered by `render(std::string*)`, NUL-terminated, to rendered_.
  template <typename Render>
  void AddRendered(Render render);

  std::vector<Entry> entries_;
  std::string rendered_;
  absl::Status status_;
};

}  // namespace monitor::storage
