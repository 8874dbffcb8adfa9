#include "intake/json_log_form.h"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "common/status_macros.h"
#include "common/text.h"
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
    const Utf8Char decoded = DecodeUtf8(s.substr(i));
    if (decoded.length == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
      continue;
    }
    if (decoded.code == 0x2028 || decoded.code == 0x2029) {
      AppendUnicodeEscape(out, decoded.code);
    } else {
      out.append(s.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  out.push_back('"');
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
  AppendShortestJson(out, value);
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
