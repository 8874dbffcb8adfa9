#include "storage/bound_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"

namespace monitor::storage {
namespace {

// The fewest significant digits that read back as `value`, laid out in plain decimal notation:
// 1e21 is "1000000000000000000000", 1e-7 is "0.0000001". (std::to_chars in fixed notation would
// write every digit of the exact binary value of a large number instead.)
void AppendPlainShortest(double value, std::string* out) {
  char buffer[32];
  auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  absl::string_view text(buffer, result.ptr - buffer);  // e.g. "-1.2345e+20"
  size_t e = text.find('e');
  absl::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      out->push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  int integer_digits = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (integer_digits <= 0) {
    out->append("0.");
    out->append(-integer_digits, '0');
    out->append(digits);
  } else if (integer_digits >= count) {
    out->append(digits);
    out->append(integer_digits - count, '0');
  } else {
    out->append(digits, 0, integer_digits);
    out->push_back('.');
    out->append(digits, integer_digits, std::string::npos);
  }
}

}  // namespace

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
  AddRendered([text](std::string* out) { out->append(text.data(), text.size()); });
  entries_.back().binary = true;
}

void BoundValues::AddInt64(int64_t value) {
  AddRendered([value](std::string* out) { absl::StrAppend(out, value); });
}

void BoundValues::AddUint64(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    if (status_.ok()) {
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
      AppendPlainShortest(value, out);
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
