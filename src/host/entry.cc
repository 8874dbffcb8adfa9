/*
 * Takes the process from its command line to an exit status or a running service. Main handles the
 * options first, then settles the base directory and creates the service host. The first argument
 * then decides between one control operation, looked up in a table, and running the program
 * through that host.
 */
#include "host/entry.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "common/base_directory.h"
#include "common/console.h"
#include "common/environment.h"
#include "host/flags.h"
#include "host/process_environment.h"

namespace monitor::host {
namespace {

struct ControlWord {
  std::string_view word;
  // Main calls this on the host it created, so a new control word needs a row in the table and no
  // new branch.
  Result (ServiceHost::*operation)();
  std::string_view success_line;
  std::string_view failure_text;  // Ends with ": "; the failure line adds a space and the error.
};

constexpr std::array<ControlWord, 4> kControlWords = {{
    {"install", &ServiceHost::Install, "安装服务成功", "安装服务失败: "},
    {"uninstall", &ServiceHost::Uninstall, "卸载服务成功", "卸载服务失败: "},
    {"start", &ServiceHost::Start, "运行服务成功", "运行服务失败: "},
    {"stop", &ServiceHost::Stop, "停止服务成功", "停止服务失败: "},
}};

// Compares the whole word, case included. "Start" finds nothing, and Main then goes on to run the
// program.
const ControlWord* FindControlWord(std::string_view word) {
  for (const ControlWord& control : kControlWords) {
    if (control.word == word) return &control;
  }
  return nullptr;
}

}  // namespace

ServiceDescription MakeServiceDescription() {
  ServiceDescription description;
  description.name = kServiceName;
  description.display_name = "监控服务端";
  description.description = "这是一个监控服务端工具。";
  description.environment.emplace_back(kBaseDirectoryVariable,
                                       EnvironmentVariable(kBaseDirectoryVariable).value_or(""));
  return description;
}

int Main(const std::vector<std::string>& args, Program& program) {
  FlagParse flags = ParseFlags(args);
  // Comes before the exit check, so usage and error text are shown even when the process ends
  // right after.
  for (const std::string& line : flags.error_lines) PrintErrorLine(line);
  if (flags.exit) return flags.exit_status;
  if (flags.version) {
    PrintLine(std::string("版本号：") + kVersion);
    return 0;
  }

  std::string base_directory = EnvironmentVariable(kBaseDirectoryVariable).value_or("");
  // An unset variable and an empty one are treated alike: both fall back to the working directory.
  if (base_directory.empty()) {
    if (Result got = GetWorkingDirectory(base_directory); !got.ok()) {
      PrintLine("Error getting current working directory: " + got.message());
      return 0;
    }
  }
  SetBaseDirectory(std::move(base_directory));

  Result created = Result::Ok();
  std::unique_ptr<ServiceHost> host = NewServiceHost(program, MakeServiceDescription(), created);
  if (host == nullptr) {
    PrintLine("service New failed, err: " + created.message());
    return 1;
  }

  // The raw first argument decides, whether or not the option parser took it as an option.
  if (args.size() > 1) {
    // With the arguments "-v=false install", args[1] is "-v=false", which is no control word, so
    // the program runs and nothing is installed.
    if (const ControlWord* control = FindControlWord(args[1]); control != nullptr) {
      Result done = ((*host).*(control->operation))();
      if (done.ok()) {
        PrintLine(control->success_line);
      } else {
        PrintLine(std::string(control->failure_text) + " " + done.message());
      }
      return 0;
    }
  }

  // Any return from Run is reported as a failure, even without looking at `ran`.
  Result ran = host->Run();
  PrintLine("service Control 222 failed, err: " + ran.message());
  return 1;
}

}  // namespace monitor::host
