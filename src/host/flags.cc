/*
 * Turns the command line into a FlagParse that tells the caller to go on, to show the version, or
 * to end with given lines and a status. ParseFlags reads arguments from index 1 and stops at the
 * first one that is no option. Repeated -v options overwrite each other, while help or an error
 * returns at once with a fresh result.
 */
#include "host/flags.h"

#include <array>
#include <optional>
#include <string_view>

#include "common/text.h"

namespace monitor::host {
namespace {

constexpr std::string_view kVersionFlag = "v";
constexpr std::string_view kVersionHelp = "版本号";

// Only the listed spellings count, so "tRUE" and empty text give nullopt, which callers must keep
// apart from false.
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

// Builds a new result, so a -v accepted earlier on the same command line is dropped.
FlagParse Fail(const std::string& program, std::string message) {
  FlagParse result;
  result.exit = true;
  result.exit_status = 2;
  result.error_lines.push_back(std::move(message));
  for (std::string& line : UsageLines(program)) result.error_lines.push_back(std::move(line));
  return result;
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
    // Only the first equals sign splits: "v=a=b" gives the name "v" and the value "a=b".
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != kVersionFlag) {
      // Any value is ignored here, so "-h=1" also shows the usage.
      if (name == "h" || name == "help") {
        FlagParse help;
        help.exit = true;
        help.exit_status = 0;
        help.error_lines = UsageLines(program);
        return help;
      }
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    // No value differs from an empty one: "-v" means true, but "-v=" goes on to ParseBool and is
    // refused.
    if (!value.has_value()) {
      result.version = true;
      continue;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed.has_value()) {
      return Fail(program, "invalid boolean value " + QuoteText(*value) + " for -" +
                               std::string(name) + ": parse error");
    }
    // The last one wins: "-v -v=FALSE" ends as false.
    result.version = *parsed;
  }
  return result;
}

}  // namespace monitor::host
