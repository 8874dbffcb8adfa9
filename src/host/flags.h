#pragma once

#include <string>
#include <vector>

namespace monitor::host {

// What the command line asks for, or how the process must end instead.
struct FlagParse {
  // True when the process must end now with `exit_status` after printing `error_lines`.
  bool exit = false;
  int exit_status = 0;
  // Lines for standard error: a parser message and the usage text, or the usage text alone.
  std::vector<std::string> error_lines;
  // The option -v: print the version line and end.
  bool version = false;
};

// Parses the options of `args` (args[0] is the program path as invoked; the rest are parsed).
// The program knows one boolean option, -v (also written --v, -v=value or --v=value). Parsing
// stops at the first argument that does not begin with "-", at a lone "-", and after "--".
//   -h, --help, -help, --h          usage text; exit status 0
//   an unknown option               "flag provided but not defined: -NAME", usage; status 2
//   -v=WORD with WORD no boolean    "invalid boolean value \"WORD\" for -v: parse error"; status 2
//   "---x", "-=x" and the like      "bad flag syntax: ARG", usage; status 2
// Pure: prints nothing itself.
FlagParse ParseFlags(const std::vector<std::string>& args);

// The usage text for the program path `program`, as its lines.
std::vector<std::string> UsageLines(const std::string& program);

}  // namespace monitor::host
