/*
 * Pins the exact output of the text functions with tables of inputs and expected results. The
 * quoting and decoding tables share many edge cases, because AppendQuotedText relies on DecodeUtf8
 * to find where a sequence ends and which bytes belong to none. The number table runs each value
 * through both layouts, so that a row shows where they part. Rows are independent, and
 * SCOPED_TRACE names the one that failed.
 */
#include "common/text.h"

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace monitor {
namespace {

TEST(QuoteTextTest, WritesGoQuotedForm) {
  struct Case {
    std::string text;
    // The surrounding quotes are part of the expected text.
    std::string quoted;
  };
  // In a raw string a backslash is a character of the expected output, so R"("\xff")" is the six
  // characters "\xff" with its quotes, not one byte. Rows whose output holds raw bytes use
  // ordinary literals instead. Inputs containing NUL are built with an explicit length, since a
  // plain literal would end at the first NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'single' `back`", R"("'single' `back`")"},
      {"\"Fran & Freddie's Diner\t☺\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
      // Control characters: named escapes, \x for the rest and DEL.
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Chinese and other printable runes as they are.
      {"版本号", R"("版本号")"},
      {"监控服务器: 已停止", R"("监控服务器: 已停止")"},
      {"e\xcc\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"e\xcc\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},  // U+20000, a CJK ideograph
      // Runes that do not print: C1 controls, spaces other than U+0020, format characters,
      // separators, private use, unassigned code points and noncharacters.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Bytes that begin no well-formed UTF-8 sequence, one \x each.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // cut short
      {"\xe4\xb8\xe4\xb8\xad", "\"\\xe4\\xb8\xe4\xb8\xad\""},
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuoteText(c.text), c.quoted);
    // Starts with text already there, to show that the function appends and does not overwrite.
    std::string appended = "x=";
    AppendQuotedText(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.quoted);
  }
}

TEST(DecodeUtf8Test, ReadsOneWellFormedSequence) {
  struct Case {
    std::string text;
    char32_t code;
    size_t length;
  };
  // Many rows sit on a limit: C2 80 and DF BF are the first and last two-byte forms, E0 A0 80 is
  // the first of three bytes and F0 90 80 80 the first of four. ED 9F BF and EE 80 80 lie on
  // either side of the surrogates. The rows "ab" and "版本" check that decoding stops after one
  // sequence. A lone NUL and an empty text both give code 0 and differ in length alone.
  const Case cases[] = {
      {"a", 'a', 1},
      {"ab", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"版本", 0x7248, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Not well-formed: length 0.
      {"", 0, 0},
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xc2", 0, 0},
      {"\xc2z", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xe4\xb8", 0, 0},
      {"\xe4\xb8z", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf0\x90\x80", 0, 0},
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    // Quoted, because many inputs are not valid UTF-8 and would garble the failure message.
    SCOPED_TRACE(QuoteText(c.text));
    const Utf8Char decoded = DecodeUtf8(c.text);
    // Checked for failures too: no partly decoded value may be left in `code`.
    EXPECT_EQ(decoded.code, c.code);
    EXPECT_EQ(decoded.length, c.length);
  }
}

TEST(EscapeControlCharactersTest, KeepsTheTextOnOneLine) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The last row shows the difference from QuoteText: the stray byte FF and the line separator
  // U+2028 pass through unchanged, as neither holds a byte below 0x20 or 0x7F. The path row keeps
  // its backslashes and quotes.
  const Case cases[] = {
      {"", ""},
      {R"(C:\监控\"a b"\config.yaml)", R"(C:\监控\"a b"\config.yaml)"},
      {"a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
      {std::string("\0\x1b\x7f", 3), R"(\x00\x1b\x7f)"},
      {"\xff\xe2\x80\xa8", "\xff\xe2\x80\xa8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped);
  }
}

TEST(ShortestDoubleTest, PlainAndJsonForms) {
  struct Case {
    double value;
    std::string plain;
    std::string json;
  };
  // The long rows follow from the exponent. The largest double has 17 digits and exponent 308, so
  // 309 digits stand before the point and 292 of them are added zeros. The smallest has exponent
  // -324, which puts 323 zeros between the point and the 5. Near 1e15 doubles lie 0.125 apart, so
  // 1e15 + 0.3 is stored as 1000000000000000.25, and one decimal, .2, is enough to read it back.
  const Case cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {-42, "-42", "-42"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
      {123.456, "123.456", "123.456"},
      {1e15 + 0.3, "1000000000000000.2", "1000000000000000.2"},
      {123456789012345680000.0, "123456789012345680000", "123456789012345680000"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      // The JSON form turns to an exponent at 1e21 and below 1e-6.
      {1e21, "1000000000000000000000", "1e+21"},
      {-1e21, "-1000000000000000000000", "-1e+21"},
      {1.5e300, "15" + std::string(299, '0'), "1.5e+300"},
      {1e-6, "0.000001", "0.000001"},
      {0.0000015, "0.0000015", "0.0000015"},
      {1e-7, "0.0000001", "1e-7"},
      {-2.5e-10, "-0.00000000025", "-2.5e-10"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0'),
       "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5", "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string plain = "=";
    AppendShortestPlain(plain, c.value);
    // Comparing text rather than numbers tells "-0" from "0", which are equal as doubles.
    EXPECT_EQ(plain, "=" + c.plain);
    std::string json = "=";
    AppendShortestJson(json, c.value);
    EXPECT_EQ(json, "=" + c.json);
  }
}

}  // namespace
}  // namespace monitor
