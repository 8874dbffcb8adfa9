/*
 * Runs a program as a child process and captures its output in files inside a fresh temporary
 * directory. The constructor spawns the child, Wait reaps it and stores its status, and the other
 * methods consult that status before they signal the pid. The destructor kills a child that has
 * not been reaped and deletes the directory, so output must be read before then. RunToEnd strings
 * these steps together for programs that finish by themselves.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "absl/time/clock.h"

extern char** environ;

namespace monitor::e2e {
namespace {

// Test set-up that cannot go on: stop the test program loudly.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "e2e support: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::string ServerBinary() { return MONITOR_SERVER_BINARY; }
std::string SourceDirectory() { return MONITOR_SOURCE_DIRECTORY; }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

Process::Process(Options options) {
  char pattern[] = "/tmp/monitor-e2e-output-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Die("mkdtemp");
  directory_ = pattern;
  const std::string out_path = directory_ + "/stdout";
  const std::string err_path = directory_ + "/stderr";

  // `argv0` changes only the name the child sees; the file executed is still `program`.
  std::vector<std::string> argv = {options.argv0.empty() ? options.program : options.argv0};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> raw_argv;
  // These pointers refer into `argv`, so it must not change until the spawn is done.
  for (std::string& arg : argv) raw_argv.push_back(arg.data());
  raw_argv.push_back(nullptr);

  // Inherited variables pass through unless the options name them. An option with a value replaces
  // the variable; one without a value removes it.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (options.environment.count(name) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (value.has_value()) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> raw_environment;
  for (std::string& entry : environment) raw_environment.push_back(entry.data());
  raw_environment.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so the output files are opened
  // before the change of directory.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  }
  // Signals the test runner blocks or ignores are back to normal in the server.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and default set above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int spawned = ::posix_spawn(&pid_, options.program.c_str(), &actions, &attributes,
                              raw_argv.data(), raw_environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) Die("posix_spawn " + options.program + ": " + std::strerror(spawned));
}

Process::~Process() {
  if (!status_.has_value()) {
    ::kill(pid_, SIGKILL);
    // Reaping after the kill leaves no zombie and ensures the child has ended before its output
    // files are removed.
    Wait(absl::InfiniteDuration());
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Process::Stdout() const { return ReadFile(directory_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(directory_ + "/stderr"); }

bool Process::WaitForStdout(const std::string& text, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  while (true) {
    if (Stdout().find(text) != std::string::npos) return true;
    // The text may arrive between the read above and the child's exit or the deadline, so the
    // output is read once more before giving up.
    if (Wait(absl::ZeroDuration()).has_value() || absl::Now() > deadline) {
      return Stdout().find(text) != std::string::npos;
    }
    absl::SleepFor(absl::Milliseconds(10));
  }
}

void Process::Signal(int signal) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!status_.has_value()) ::kill(pid_, signal);
}

// Polls until the child ends or the timeout passes, then gives nullopt. A zero timeout still
// checks once, and later calls return the stored status without another waitpid, which would fail
// for a reaped child.
std::optional<int> Process::Wait(absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  while (!status_.has_value()) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 is stored as 3, death by SIGKILL (9) as -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) Die(std::string("waitpid: ") + std::strerror(errno));
    if (absl::Now() >= deadline) return std::nullopt;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return status_;
}

Outcome RunToEnd(Process::Options options) {
  Process process(std::move(options));
  std::optional<int> status = process.Wait();
  if (!status.has_value()) {
    process.Signal(SIGKILL);
    // -1000 lies outside both exit codes (0 to 255) and negated signal numbers, so a timeout
    // cannot be mistaken for either. The output is copied here before the destructor reaps the
    // child and deletes the files.
    return {-1000, process.Stdout(), process.Stderr() + "\n(killed: did not end in time)"};
  }
  return {*status, process.Stdout(), process.Stderr()};
}

Outcome RunProgram(const std::string& program, std::vector<std::string> args) {
  Process::Options options;
  options.program = program;
  options.args = std::move(args);
  return RunToEnd(std::move(options));
}

}  // namespace monitor::e2e
