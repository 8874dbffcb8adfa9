/*
 * Collects the parameter values of one statement and hands them to libpq. Borrowed texts stay
 * where the caller keeps them, while everything else is written into one shared buffer, and an
 * entry per value records where its bytes are. Entries hold offsets into that buffer, which are
 * turned into pointers only when values are read or exported, after the adding is done. The first
 * refusal sticks in the status while later values still take their places.
 */
#include "storage/bound_values.h"

#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "common/text.h"

namespace monitor::storage {

// Stores an offset because growing rendered_ may move its bytes. The length is measured before the
// NUL goes in, so 42 gives length 2 but takes 3 bytes.
template <typename Render>
void BoundValues::AddRendered(Render render) {
  size_t offset = rendered_.size();
  render(&rendered_);
  size_t length = rendered_.size() - offset;
  rendered_.push_back('\0');  // libpq reads values sent as text up to their NUL
  entries_.push_back(Entry{nullptr, static_cast<uint32_t>(offset), static_cast<uint32_t>(length),
                           /*binary=*/false});
}

void BoundValues::Reserve(size_t count) {
  entries_.reserve(count);
  rendered_.reserve(count * 16);
}

void BoundValues::AddText(absl::string_view text) {
  // A null pointer would be sent as SQL NULL; an empty text must arrive as an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  entries_.push_back(Entry{data, 0, static_cast<uint32_t>(text.size()), /*binary=*/true});
}

void BoundValues::AddTextCopy(absl::string_view text) {
  // The view is read before AddRendered returns, so the text need not live longer than this call.
  AddRendered([text](std::string* out) { out->append(text.data(), text.size()); });
  // Binary form makes libpq go by the length, so a NUL inside the copy does not end it.
  entries_.back().binary = true;
}

void BoundValues::Append(const BoundValues& other) {
  const size_t base = rendered_.size();
  rendered_.append(other.rendered_);
  entries_.reserve(entries_.size() + other.entries_.size());
  for (Entry entry : other.entries_) {
    // Only rendered entries move: with "7" and its NUL already here, base is 2 and an offset of 0
    // becomes 2.
    if (entry.borrowed == nullptr) entry.offset += static_cast<uint32_t>(base);
    entries_.push_back(entry);
  }
  if (status_.ok()) status_ = other.status_;
}

void BoundValues::AddInt64(int64_t value) {
  AddRendered([value](std::string* out) { absl::StrAppend(out, value); });
}

void BoundValues::AddUint64(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    if (status_.ok()) {
      // The entry is not added yet, so size() + 1 is its placeholder: after one text, the message
      // names $2.
      status_ = absl::InvalidArgumentError(
          absl::StrCat("cannot bind $", entries_.size() + 1, ": the unsigned value ", value,
                       " is 2^63 or more and does not fit a signed 64-bit integer"));
    }
    // Keep the placeholder numbering intact; the statement is never sent.
    AddRendered([](std::string*) {});
    return;
  }
  AddInt64(static_cast<int64_t>(value));
}

void BoundValues::AddDouble(double value) {
  AddRendered([value](std::string* out) {
    if (std::isnan(value)) {
      out->append("NaN");
    } else if (std::isinf(value)) {
      out->append(value > 0 ? "+Inf" : "-Inf");
    } else {
      AppendShortestPlain(*out, value);
    }
  });
}

void BoundValues::AddTimestamp(const Timestamp& time) {
  AddRendered([&time](std::string* out) { AppendTimestamp(time, out); });
}

absl::string_view BoundValues::value(size_t index) const {
  const Entry& entry = entries_[index];
  const char* data = entry.borrowed != nullptr ? entry.borrowed : rendered_.data() + entry.offset;
  return absl::string_view(data, entry.length);
}

// Overwrites whatever params held, so one LibpqParams can serve several statements in turn.
void BoundValues::ToLibpq(LibpqParams* params) const {
  size_t n = entries_.size();
  params->values.resize(n);
  params->lengths.resize(n);
  params->formats.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Entry& entry = entries_[i];
    params->values[i] =
        entry.borrowed != nullptr ? entry.borrowed : rendered_.data() + entry.offset;
    params->lengths[i] = static_cast<int>(entry.length);
    params->formats[i] = entry.binary ? 1 : 0;
  }
}

}  // namespace monitor::storage
