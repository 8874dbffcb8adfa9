#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text forms the program writes in more than one place: quoting, UTF-8, shortest number forms.
// Plain C++ with no Abseil, so that every part of the program, the Windows cross build included,
// uses the same ones. Every function is pure and safe to call from any thread.
namespace monitor {

// One UTF-8 sequence read from the start of a text.
struct Utf8Char {
  char32_t code = 0;  // the code point; 0 when `length` is 0
  size_t length = 0;  // its bytes (1 to 4); 0 when the text starts with no well-formed sequence
};

// Decodes the sequence at the start of `text`. Overlong forms, surrogates, code points above
// U+10FFFF, sequences cut short and an empty text are not well-formed (length 0); a reader that
// then skips one byte and goes on reads a text as Go's utf8.DecodeRune does.
Utf8Char DecodeUtf8(std::string_view text);

// Whether the code point prints as itself: a letter, mark, number, punctuation or symbol, or the
// ASCII space (Unicode general categories L, M, N, P, S), as Go's strconv.IsPrint has it.
bool IsPrintableRune(char32_t code);

// `text` in double quotes as Go's %q verb and strconv.Quote write it: \" and \\, the escapes
// \a \b \f \n \r \t \v, \xHH for other bytes below 0x20, 0x7f and every byte that begins no
// well-formed UTF-8 sequence, \uHHHH or \UHHHHHHHH for code points that do not print, and the
// rest, Chinese included, as it is. The result is one line of valid UTF-8.
std::string QuoteText(std::string_view text);
void AppendQuotedText(std::string& out, std::string_view text);

// `text` with its control characters (bytes below 0x20 and 0x7f) escaped as QuoteText escapes
// them and every other byte kept, quotes and backslashes included: a path or a name that must
// stay on one line of a message, not quoted.
std::string EscapeControlCharacters(std::string_view text);

// The fewest significant digits that read back as the finite `value` (std::to_chars), in two
// layouts:
//   plain     decimal notation, never an exponent: 1e21 is "1000000000000000000000", 1e-7 is
//             "0.0000001", -0.0 is "-0"
//   JSON      plain for 1e-6 <= |value| < 1e21 and zero, otherwise the exponent with its sign and
//             no leading zeros: "1e+21", "2.5e-7" (JavaScript's and Go's encoding/json form)
void AppendShortestPlain(std::string& out, double value);
void AppendShortestJson(std::string& out, double value);

}  // namespace monitor
