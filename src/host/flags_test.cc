/*
 * Checks ParseFlags and UsageLines without running a process, since both only return values. The
 * cases fall into three groups: command lines that let the program go on, requests for help, and
 * bad options. Args puts a fixed program path in front of the arguments under test, and WithUsage
 * adds the usage text that must follow an error message.
 */
#include "host/flags.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace monitor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr char kProgram[] = "./monitor-server";

// ParseFlags skips args[0], so without this path the first argument under test would be taken for
// the program and never parsed.
std::vector<std::string> Args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kProgram);
  return rest;
}

// The program path here must match kProgram, because the usage text repeats it.
std::vector<std::string> WithUsage(std::string first) {
  return {std::move(first), "Usage of ./monitor-server:", "  -v\t版本号"};
}

// Covers repeated options, where the last one counts, and the points where parsing stops. An
// unknown "-x" after "install" or "--" must go unnoticed, and "-v" before "stop" must still hold.
TEST(ParseFlagsTest, OptionsThatLetTheProgramGoOn) {
  struct Case {
    std::vector<std::string> args;
    bool version;
  };
  const Case cases[] = {
      {{}, false},
      {{"-v"}, true},
      {{"--v"}, true},
      {{"-v=true"}, true},
      {{"--v=0"}, false},
      {{"-v=false", "install"}, false},
      {{"-v=F", "-v"}, true},
      {{"-v", "-v=FALSE"}, false},
      {{"-v=1"}, true},
      {{"-v=t"}, true},
      {{"-v=T"}, true},
      {{"-v=TRUE"}, true},
      {{"-v=True"}, true},
      {{"-v=f"}, false},
      {{"-v=False"}, false},
      // Parsing stops at the first non-option, a lone "-" and after "--".
      {{"install", "-v"}, false},
      {{"install", "-x"}, false},
      {{"-", "-v"}, false},
      {{"--", "-v"}, false},
      {{"--", "-x"}, false},
      {{"run", "--help"}, false},
      {{"-v", "stop", "-x"}, true},
      {{""}, false},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the printed argument list identifies a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse parse = ParseFlags(Args(c.args));
    EXPECT_FALSE(parse.exit);
    EXPECT_THAT(parse.error_lines, IsEmpty());
    EXPECT_EQ(parse.version, c.version);
  }
}

TEST(ParseFlagsTest, HelpPrintsTheUsageAndEndsWithStatusZero) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-h=1", "--help=no"}) {
    SCOPED_TRACE(arg);
    // The trailing "-x" would give status 2 if parsing went on, so status 0 shows that help ends
    // it at once. The leading "-v" shows that an earlier valid option does not prevent help.
    FlagParse parse = ParseFlags(Args({"-v", arg, "-x"}));
    EXPECT_TRUE(parse.exit);
    EXPECT_EQ(parse.exit_status, 0);
    EXPECT_THAT(parse.error_lines, ElementsAre("Usage of ./monitor-server:", "  -v\t版本号"));
  }
}

// Unknown names are reported with a single dash, so "--version" appears as "-version", while
// syntax errors repeat the argument as typed. "-vv" is one unknown name and not "-v" twice.
// Invalid values are quoted with tabs, quotation marks and stray bytes escaped, but Chinese text
// is kept readable.
TEST(ParseFlagsTest, BadOptionsPrintTheirMessageAndUsageAndEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--version"}, "flag provided but not defined: -version"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-vv"}, "flag provided but not defined: -vv"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-v", "-install"}, "flag provided but not defined: -install"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"--v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=on"}, "invalid boolean value \"on\" for -v: parse error"},
      {{"-v=\"1\""}, "invalid boolean value \"\\\"1\\\"\" for -v: parse error"},
      {{"-v=是"}, "invalid boolean value \"是\" for -v: parse error"},
      {{"-v=a\tb\x01\xff"}, "invalid boolean value \"a\\tb\\x01\\xff\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "bad flag syntax: --=v"},
      {{"-="}, "bad flag syntax: -="},
      {{"-v", "---"}, "bad flag syntax: ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse parse = ParseFlags(Args(c.args));
    EXPECT_TRUE(parse.exit);
    EXPECT_EQ(parse.exit_status, 2);
    // Compares the complete list in order: the message first, then both usage lines.
    EXPECT_THAT(parse.error_lines, ElementsAreArray(WithUsage(c.message)));
  }
}

TEST(ParseFlagsTest, UsageNamesTheProgramAsInvoked) {
  EXPECT_THAT(UsageLines("/opt/监控/monitor-server"),
              ElementsAre("Usage of /opt/监控/monitor-server:", "  -v\t版本号"));
  // An empty program path is accepted and simply leaves the name blank, which gives "Usage of :".
  EXPECT_THAT(ParseFlags({"", "-x"}).error_lines,
              ElementsAre("flag provided but not defined: -x", "Usage of :", "  -v\t版本号"));
}

}  // namespace
}  // namespace monitor::host
