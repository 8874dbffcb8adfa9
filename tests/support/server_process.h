#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "common/testing/temp_directory.h"

namespace monitor::e2e {

// build/monitor-server and the source tree, as CMake placed them.
std::string ServerBinary();
std::string SourceDirectory();

// One run of a program (build/monitor-server unless told otherwise), with its standard output
// and standard error captured in files. Killed when destroyed while still running. Used from the
// test's thread only.
class Process final {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program path
    std::string program = ServerBinary();
    std::string argv0;      // the program path as invoked; `program` when empty
    std::string directory;  // working directory; the test's when empty
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
  };

  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The output so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard output holds `text`; false when the process ended first or `timeout`
  // passed (the timeout guards against a hung test, it is no assertion about speed).
  bool WaitForStdout(const std::string& text, absl::Duration timeout = absl::Seconds(60));

  void Signal(int signal);

  // The exit status once the process has ended (-signal when a signal ended it), or nullopt
  // when `timeout` passed first.
  std::optional<int> Wait(absl::Duration timeout = absl::Seconds(60));

  pid_t pid() const { return pid_; }

 private:
  std::string directory_;  // holds the output files
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs the server to its end with `args` and returns its exit status, standard output and error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
Outcome RunToEnd(Process::Options options);
// Runs `program` with `args` to its end.
Outcome RunProgram(const std::string& program, std::vector<std::string> args);

using monitor::test::TempDirectory;

std::string ReadFile(const std::string& path);

}  // namespace monitor::e2e
