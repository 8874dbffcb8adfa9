#pragma once

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "logging/logging.h"
#include "logging/testing/log_files.h"

namespace monitor::logging::test {

// For tests: the lines the process-wide logger writes, read back from its app.log in a folder of
// the test program's own. The first LogCapture creates the process-wide logger there.
class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string caller;  // "intake/planner.cc:57"
    std::string message;
  };

  LogCapture() : start_(Read().size()) {}

  // The lines logged since this object was made.
  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    std::string text = Read().substr(start_);
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      std::vector<std::string> parts = absl::StrSplit(line, absl::MaxSplits('\t', 3));
      EXPECT_EQ(parts.size(), 4u) << line;
      if (parts.size() == 4) lines.push_back(Line{parts[1], parts[2], parts[3]});
    }
    return lines;
  }

 private:
  static const std::string& LogFile() {
    static const std::string* const path = [] {
      // The process-wide logger writes here until the test program ends; the folder goes with
      // the program's static objects, so runs leave nothing behind in the temporary folder. A
      // line logged after that lands in the unlinked file the logger still holds.
      static const TempDirectory directory;
      CreateProcessLogger(directory.path());
      return new std::string(directory.Join("logs/app.log"));
    }();
    return *path;
  }

  static std::string Read() { return ReadFile(LogFile()); }

  size_t start_;
};

}  // namespace monitor::logging::test
