#include "intake/json_log_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "common/status_macros.h"
#include "google/protobuf/descriptor.h"

namespace monitor::intake {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code_unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code_unit >> shift) & 0xF]);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (s.size() < 2) return 0;
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F)) return 0;
    return continuation(1) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (s.size() < 2) return 0;
    // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
    if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) return 0;
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Writes `s` as a JSON string that is also safe inside HTML: <, > and & are escaped, as are the
// line and paragraph separators U+2028 and U+2029. Bytes that are not UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(s.substr(i));
    if (length == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

// The fewest digits that read back to `value`, in plain notation for 1e-6 <= |value| < 1e21 and
// in exponent notation (sign always written, no leading zeros) otherwise. `value` is finite.
void AppendDouble(std::string& out, double value) {
  char buffer[64];
  // Shortest round-trip digits in the form d[.ddd]e±XX.
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(exponent < 0 ? -exponent : exponent));
    return;
  }
  // Plain notation: the decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
}

absl::Status AppendMessage(std::string& out, const Message& message);

absl::Status AppendSingular(std::string& out, const Message& message, const Reflection& reflection,
                            const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out.append(std::to_string(reflection.GetInt32(message, &field)));
      return absl::OkStatus();
    case FieldDescriptor::CPPTYPE_INT64:
      out.append(std::to_string(reflection.GetInt64(message, &field)));
      return absl::OkStatus();
    case FieldDescriptor::CPPTYPE_UINT32:
      out.append(std::to_string(reflection.GetUInt32(message, &field)));
      return absl::OkStatus();
    case FieldDescriptor::CPPTYPE_UINT64:
      out.append(std::to_string(reflection.GetUInt64(message, &field)));
      return absl::OkStatus();
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append(reflection.GetBool(message, &field) ? "true" : "false");
      return absl::OkStatus();
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      AppendString(out, reflection.GetStringReference(message, &field, &scratch));
      return absl::OkStatus();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return AppendMessage(out, reflection.GetMessage(message, &field));
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("json: unsupported type of field ", field.full_name()));
  }
}

// Whether a present singular field holds its zero value after all: proto3 counts a double of
// negative zero as set, the log form does not.
bool IsNegativeZero(const Message& message, const Reflection& reflection,
                    const FieldDescriptor& field) {
  if (field.is_repeated()) return false;
  return field.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE &&
         reflection.GetDouble(message, &field) == 0;
}

absl::Status AppendNumber(std::string& out, double value, const FieldDescriptor& field) {
  if (!std::isfinite(value)) {
    return absl::InvalidArgumentError(
        absl::StrCat("json: unsupported value: ", std::isnan(value) ? "NaN" : "Inf", " in field ",
                     field.full_name()));
  }
  AppendDouble(out, value);
  return absl::OkStatus();
}

absl::Status AppendMessage(std::string& out, const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  // Present fields (non-zero, non-empty) in field-number order; unknown fields are not listed.
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  out.push_back('{');
  bool first = true;
  for (const FieldDescriptor* field : fields) {
    if (IsNegativeZero(message, reflection, *field)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, field->json_name());
    out.push_back(':');
    if (field->is_repeated()) {
      out.push_back('[');
      const int size = reflection.FieldSize(message, field);
      for (int i = 0; i < size; ++i) {
        if (i > 0) out.push_back(',');
        switch (field->cpp_type()) {
          case FieldDescriptor::CPPTYPE_MESSAGE:
            RETURN_IF_ERROR(AppendMessage(out, reflection.GetRepeatedMessage(message, field, i)));
            break;
          case FieldDescriptor::CPPTYPE_STRING:
            AppendString(out, reflection.GetRepeatedString(message, field, i));
            break;
          default:
            return absl::InvalidArgumentError(
                absl::StrCat("json: unsupported type of list ", field->full_name()));
        }
      }
      out.push_back(']');
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      RETURN_IF_ERROR(AppendNumber(out, reflection.GetDouble(message, field), *field));
    } else {
      RETURN_IF_ERROR(AppendSingular(out, message, reflection, *field));
    }
  }
  out.push_back('}');
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::string> JsonLogForm(const Message& message) {
  std::string out;
  RETURN_IF_ERROR(AppendMessage(out, message));
  return out;
}

}  // namespace monitor::intake
