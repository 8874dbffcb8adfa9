#include "host/flags.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace monitor::host {
namespace {

constexpr std::string_view kVersionFlag = "v";
constexpr std::string_view kVersionHelp = "版本号";

std::optional<bool> ParseBool(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (word == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (word == w) return false;
  }
  return std::nullopt;
}

FlagParse Fail(const std::string& program, std::string message) {
  FlagParse result;
  result.exit = true;
  result.exit_status = 2;
  result.error_lines.push_back(std::move(message));
  for (std::string& line : UsageLines(program)) result.error_lines.push_back(std::move(line));
  return result;
}

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and its length, or
// nullopt for a byte that begins no valid sequence (overlong forms and surrogates included).
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return std::make_pair(char32_t{lead}, size_t{1});
  size_t length;
  char32_t code;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::make_pair(code, length);
}

// Whether a non-ASCII code point prints as itself: everything but the C1 controls, format
// characters, line and paragraph separators and the private use areas.
bool Prints(char32_t c) {
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return false;
  if ((c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out.append(buffer);
}

}  // namespace

std::vector<std::string> UsageLines(const std::string& program) {
  return {"Usage of " + program + ":",
          "  -" + std::string(kVersionFlag) + "\t" + std::string(kVersionHelp)};
}

FlagParse ParseFlags(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  FlagParse result;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // A non-option or a lone "-".
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options.
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != kVersionFlag) {
      if (name == "h" || name == "help") {
        FlagParse help;
        help.exit = true;
        help.exit_status = 0;
        help.error_lines = UsageLines(program);
        return help;
      }
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!value.has_value()) {
      result.version = true;
      continue;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed.has_value()) {
      return Fail(program, "invalid boolean value " + QuoteText(std::string(*value)) + " for -" +
                               std::string(name) + ": parse error");
    }
    result.version = *parsed;
  }
  return result;
}

std::string QuoteText(const std::string& text) {
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    std::optional<std::pair<char32_t, size_t>> decoded = DecodeUtf8(rest);
    if (!decoded.has_value()) {
      AppendHex(out, "\\x", static_cast<unsigned char>(rest[0]), 2);
      rest.remove_prefix(1);
      continue;
    }
    const auto [c, length] = *decoded;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x80 && Prints(c)) {
      out.append(rest.substr(0, length));
    } else {
      switch (c) {
        case '\a':
          out.append("\\a");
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
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c, 2);
          } else if (c < 0x10000) {
            AppendHex(out, "\\u", c, 4);
          } else {
            AppendHex(out, "\\U", c, 8);
          }
      }
    }
    rest.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace monitor::host
