// The service host on Linux: systemd is the service manager. The control words manage the unit
// monitor-server.service through systemctl; Run serves until SIGINT or SIGTERM (only SIGTERM when
// systemd started the process).
//
// Two environment variables let tests stand in for systemd, which not every machine runs:
//   MONITOR_SERVER_SYSTEMD_UNIT_DIR   folder of the unit file (default /etc/systemd/system)
//   MONITOR_SERVER_SYSTEMCTL          the systemctl program (default "systemctl", found on PATH)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "host/service_host.h"

extern char** environ;

namespace monitor::host {
namespace {

constexpr char kDefaultUnitDirectory[] = "/etc/systemd/system";
constexpr char kDefaultSystemctl[] = "systemctl";
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);
constexpr int kUnitOpenFileLimit = 65536;

std::string ErrnoText(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A program's output on one line for the operator: each line break becomes "; ", carriage
// returns and the line breaks and spaces at the end are dropped. Nothing is escaped.
std::string JoinLinesWithSemicolons(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out.append("; ");
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

struct CommandOutput {
  int exit_status = -1;  // -1 when the program ended by a signal.
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] found on PATH) with this process's environment and collects its output.
// Returns an error when the program cannot be started.
Result RunCommand(const std::vector<std::string>& argv, CommandOutput& output) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Result::Error(ErrnoText("pipe", errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Result::Error(ErrnoText("pipe", error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid;
  int spawned = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Result::Error(ErrnoText(argv[0], spawned));
  }

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Result::Error(ErrnoText("waitpid", errno));
  }
  output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return Result::Ok();
}

// How a unit setting treats "$": ExecStart= replaces "$NAME" with a variable's value, while
// Environment= takes it literally.
enum class Dollar { kLiteral, kExpanded };

// A value in double quotes as a unit file reads it: C escapes for backslash, quote and line
// breaks, "%%" for a percent sign, which would otherwise start a specifier, and "$$" for a dollar
// sign where the setting would expand it.
std::string QuoteForUnit(std::string_view value, Dollar dollar) {
  // The characters escaped, whatever the setting, and their escapes.
  static constexpr std::pair<char, std::string_view> kEscapes[] = {
      {'\\', "\\\\"}, {'"', "\\\""}, {'\n', "\\n"}, {'\r', "\\r"}, {'%', "%%"}};
  std::string out = "\"";
  for (char c : value) {
    if (c == '$' && dollar == Dollar::kExpanded) {
      out.append("$$");
      continue;
    }
    const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [c](const auto& entry) { return entry.first == c; });
    if (escape == std::end(kEscapes)) {
      out.push_back(c);
    } else {
      out.append(escape->second);
    }
  }
  out.push_back('"');
  return out;
}

Result ExecutablePath(std::string& path) {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return Result::Error(ErrnoText("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) == buffer.size()) {
    return Result::Error("readlink /proc/self/exe: path too long");
  }
  path.assign(buffer.data(), static_cast<size_t>(n));
  return Result::Ok();
}

Result WriteNewFile(const std::string& path, std::string_view content, const std::string& name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Result::Error("service " + name + " already exists");
    return Result::Error(ErrnoText("open " + path, errno));
  }
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Result::Error(ErrnoText("write " + path, error));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return Result::Error(ErrnoText("close " + path, error));
  }
  return Result::Ok();
}

// Each agent connection, each database connection and each log file takes a descriptor, and the
// usual soft limit of 1024 is soon reached: the soft limit is raised to the hard one. Should that
// fail, the server runs with the limit it was given.
void RaiseOpenFileLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether systemd started this process: it sets INVOCATION_ID for every unit it runs; the
// parent being PID 1 covers older managers.
bool StartedByServiceManager() {
  std::optional<std::string> invocation = EnvironmentVariable("INVOCATION_ID");
  return (invocation.has_value() && !invocation->empty()) || ::getppid() == 1;
}

// Called from the main thread only (see ServiceHost).
class PosixServiceHost final : public ServiceHost {
 public:
  PosixServiceHost(Program& program, ServiceDescription description)
      : program_(program),
        description_(std::move(description)),
        unit_name_(description_.name + ".service"),
        unit_path_(
            EnvironmentVariable("MONITOR_SERVER_SYSTEMD_UNIT_DIR").value_or(kDefaultUnitDirectory) +
            "/" + unit_name_),
        systemctl_(EnvironmentVariable("MONITOR_SERVER_SYSTEMCTL").value_or(kDefaultSystemctl)) {
    if (systemctl_.empty()) systemctl_ = kDefaultSystemctl;
  }

  Result Install() override {
    std::string executable;
    if (Result got = ExecutablePath(executable); !got.ok()) return got;
    struct stat info;
    if (::stat(unit_path_.c_str(), &info) == 0) {
      return Result::Error("service " + description_.name + " already exists");
    }
    if (Result written = WriteNewFile(unit_path_, UnitText(executable), description_.name);
        !written.ok()) {
      return written;
    }
    Result enabled = Systemctl({"daemon-reload"});
    if (enabled.ok()) enabled = Systemctl({"enable", unit_name_});
    if (!enabled.ok()) {
      // Leave nothing half installed.
      ::unlink(unit_path_.c_str());
      (void)Systemctl({"daemon-reload"});
    }
    return enabled;
  }

  Result Uninstall() override {
    struct stat info;
    if (::stat(unit_path_.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        return Result::Error("service " + description_.name + " is not installed");
      }
      return Result::Error(ErrnoText("stat " + unit_path_, errno));
    }
    if (Result disabled = Systemctl({"disable", unit_name_}); !disabled.ok()) return disabled;
    if (::unlink(unit_path_.c_str()) != 0) {
      return Result::Error(ErrnoText("remove " + unit_path_, errno));
    }
    return Systemctl({"daemon-reload"});
  }

  Result Start() override { return Systemctl({"start", unit_name_}); }

  Result Stop() override {
    if (Result sent = Systemctl({"stop", "--no-block", unit_name_}); !sent.ok()) return sent;
    while (true) {
      CommandOutput output;
      if (Result ran = RunCommand({systemctl_, "is-active", unit_name_}, output); !ran.ok()) {
        return ran;
      }
      std::string state = JoinLinesWithSemicolons(output.out);
      if (state == "inactive" || state == "failed") return Result::Ok();
      if (state.empty()) return CommandFailure({"is-active", unit_name_}, output);
      std::this_thread::sleep_for(kStopPollInterval);
    }
  }

  Result Run() override {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    if (!StartedByServiceManager()) sigaddset(&stop_signals, SIGINT);
    // Blocked before Start creates any thread, so that every thread inherits the mask and the
    // signal reaches only the sigwait below.
    if (int error = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0) {
      return Result::Error(ErrnoText("pthread_sigmask", error));
    }
    // A peer that closes its end must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Past the file size limit a log write fails (and is reported) instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    RaiseOpenFileLimit();
    if (Result started = program_.Start(); !started.ok()) return started;
    int received = 0;
    while (::sigwait(&stop_signals, &received) != 0) {
    }
    program_.Stop();
    EndProcess(1);  // Not reached: Stop ends the process.
  }

 private:
  std::string UnitText(const std::string& executable) const {
    std::string environment;
    for (const auto& [key, value] : description_.environment) {
      environment += "Environment=" + QuoteForUnit(key + "=" + value, Dollar::kLiteral) + "\n";
    }
    return "# Written by \"" + description_.name + " install\"; removed by \"" + description_.name +
           " uninstall\".\n"
           "[Unit]\n"
           "Description=" +
           description_.display_name + " - " + description_.description +
           "\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           QuoteForUnit(executable, Dollar::kExpanded) + "\n" + environment +
           // Each agent connection, each database connection and the log files take a
           // descriptor; systemd's default soft limit of 1024 is too few for many agents.
           "LimitNOFILE=" + std::to_string(kUnitOpenFileLimit) + "\n" +
           // After a stop the server ends with status 1, as on Windows: not a failure.
           "SuccessExitStatus=1\n" +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
  }

  Result Systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {systemctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOutput output;
    if (Result ran = RunCommand(argv, output); !ran.ok()) return ran;
    if (output.exit_status == 0) return Result::Ok();
    return CommandFailure(args, output);
  }

  Result CommandFailure(const std::vector<std::string>& args, const CommandOutput& output) {
    std::string command = systemctl_;
    for (const std::string& arg : args) command += " " + arg;
    std::string detail = JoinLinesWithSemicolons(output.err);
    if (detail.empty()) {
      detail = output.exit_status < 0 ? "ended by a signal"
                                      : "exit status " + std::to_string(output.exit_status);
    }
    return Result::Error(command + ": " + detail);
  }

  Program& program_;
  const ServiceDescription description_;
  const std::string unit_name_;
  const std::string unit_path_;
  std::string systemctl_;
};

}  // namespace

std::unique_ptr<ServiceHost> NewServiceHost(Program& program, ServiceDescription description,
                                            Result& error) {
  error = Result::Ok();
  return std::make_unique<PosixServiceHost>(program, std::move(description));
}

void EndProcess(int exit_code) { std::_Exit(exit_code); }

}  // namespace monitor::host
