/*
 * Builds the program's quoted, escaped and numeric text by appending to a string. Quoting steps
 * through its input with DecodeUtf8, copies what prints and hands the rest to the escape helpers.
 * Both number layouts start from the digits and exponent of ShortestDecimal and differ in where
 * they put the decimal point and whether they write an exponent. The constant hex table is the
 * sole shared data.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace monitor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 0x85 in 4 digits is shifted by 12, 8, 4 and
// 0 and gives "0085". Bits above the asked digits are dropped.
void AppendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

// Appends the escape of a code point that does not print: named, \xHH, \uHHHH or \UHHHHHHHH.
void AppendEscapedRune(std::string& out, char32_t code) {
  switch (code) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
  }
  // U+0085 takes the four-digit form below, which leaves \x85 to mean a stray byte 0x85.
  if (code < 0x20 || code == 0x7F) {
    AppendHex(out, "\\x", code, 2);
  } else if (code < 0x10000) {
    AppendHex(out, "\\u", code, 4);
  } else {
    AppendHex(out, "\\U", code, 8);
  }
}

// The shortest round-trip digits of a finite double: "-1.2345e+20" gives negative, "12345", 20.
struct Decimal {
  bool negative = false;
  std::string digits;  // no decimal point, no leading zero except for zero itself
  int exponent = 0;    // of the first digit: the value is 0.d1d2d3... x 10^(exponent + 1)
};

// `value` must be finite, since the split relies on the 'e' of the scientific form. -2.5e-10 gives
// negative, "25" and -10. The longest output, such as "-1.7976931348623157e+308", has 24
// characters and fits the buffer.
Decimal ShortestDecimal(double value) {
  char buffer[32];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  Decimal decimal;
  if (!text.empty() && text.front() == '-') {
    decimal.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  std::string_view exponent = text.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus sign.
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
  return decimal;
}

void AppendPlain(std::string& out, const Decimal& decimal) {
  if (decimal.negative) out.push_back('-');
  const std::string& digits = decimal.digits;
  const int point = decimal.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // For 2.5e-10 point is -9: nine zeros follow "0.", then "25".
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1e20 has the one digit "1" and point 21, so 20 zeros follow and no decimal point.
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

}  // namespace

Utf8Char DecodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // A NUL byte gives code 0 with length 1, so callers must tell failure by the length, not the
  // code.
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t code;
  // The range the second byte must fall in: narrower than 80..BF after E0 and F0 (no overlong
  // forms), ED (no surrogates) and F4 (nothing above U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // 80..BF can only continue a sequence, C0 and C1 could start only overlong forms, and F5 and
    // above would exceed U+10FFFF.
    return {};
  }
  // The size is tested first, since byte(1) would otherwise read past a text cut short.
  if (text.size() < length || byte(1) < low || byte(1) > high) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    // Each byte adds six bits: E7 89 88 goes from 7 to 0x1C9 to 0x7248.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return {code, length};
}

void AppendQuotedText(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8(text);
    if (c.length == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text.front()), 2);
      // Skipping one byte, not the length the lead promised, finds the next good sequence: E4 B8
      // E4 B8 AD gives \xe4, \xb8 and then the whole character.
      text.remove_prefix(1);
      continue;
    }
    if (c.code == '"' || c.code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.code));
    } else if (IsPrintableRune(c.code)) {
      out.append(text.substr(0, c.length));
    } else {
      AppendEscapedRune(out, c.code);
    }
    text.remove_prefix(c.length);
  }
  out.push_back('"');
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuotedText(out, text);
  return out;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes without decoding: all bytes of a multi-byte sequence are 0x80 or above, so none
  // is taken for a control character.
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscapedRune(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendShortestPlain(std::string& out, double value) {
  AppendPlain(out, ShortestDecimal(value));
}

void AppendShortestJson(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  // Zero needs its own test, as it lies below 1e-6; the sign of -0.0 survives because `value`, not
  // `magnitude`, is passed on.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendShortestPlain(out, value);
    return;
  }
  const Decimal decimal = ShortestDecimal(value);
  if (decimal.negative) out.push_back('-');
  out.push_back(decimal.digits[0]);
  if (decimal.digits.size() > 1) {
    out.push_back('.');
    out.append(decimal.digits, 1);
  }
  out.push_back('e');
  // The sign is written apart from the number, as std::to_string gives no plus. 2.5e-7 becomes
  // "2", ".5", "e", "-" and "7".
  out.push_back(decimal.exponent < 0 ? '-' : '+');
  out.append(std::to_string(decimal.exponent < 0 ? -decimal.exponent : decimal.exponent));
}

}  // namespace monitor
