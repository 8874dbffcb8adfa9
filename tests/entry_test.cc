// The entry point of build/monitor-server as an operator meets it: options, the version line,
// the base directory and the control words, with their exact output and exit status. systemd is
// stood in for by a script that records its calls.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/server_process.h"

namespace monitor::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected on standard error, either alone after a help option (status 0) or following the message
// about a bad option (status 2).
constexpr char kUsage[] = "Usage of ./monitor-server:\n  -v\t版本号\n";

// Records every call in "calls"; "is-active" answers "deactivating" twice, then "inactive"; any
// other call fails with the text of the file "fail" when it exists.
constexpr char kFakeSystemctl[] = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
if [ "$1" = is-active ]; then
  n=$(cat "$dir/polls" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$dir/polls"
  if [ "$n" -lt 3 ]; then echo deactivating; else echo inactive; fi
  exit 3
fi
if [ -f "$dir/fail" ]; then cat "$dir/fail" >&2; exit 5; fi
exit 0
)";

// Gives each test a temporary directory that serves as the server's working directory and also
// holds the systemctl script and the unit folder. Environment variables point the server at the
// last two, so the control words work on these and not on the machine's own systemd.
class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    // The script keeps its files next to itself, so "calls", "polls" and "fail" all belong in bin/
    // of the temporary directory.
    systemctl_ = temp_.Write("bin/systemctl", kFakeSystemctl);
    ::chmod(systemctl_.c_str(), 0755);
    // Install does not create this folder: the last test removes it and expects the install to
    // fail.
    std::filesystem::create_directories(UnitDirectory());
  }

  std::string UnitDirectory() const { return temp_.path() + "/units"; }
  std::string UnitFile() const { return UnitDirectory() + "/monitor-server.service"; }
  // Accumulates over a whole test, so a later expectation repeats the calls of the earlier runs.
  // Empty when the script was not called.
  std::string Calls() const { return ReadFile(temp_.path() + "/bin/calls"); }

  // Runs the server from an empty base directory, with systemd stood in for.
  Outcome Run(std::vector<std::string> args, std::optional<std::string> base = std::nullopt,
              const std::string& program = ServerBinary()) {
    Process::Options options;
    options.args = std::move(args);
    options.program = program;
    // Matches the name in kUsage, and stays the same when `program` is a copy in another folder.
    options.argv0 = "./monitor-server";
    options.directory = temp_.path();
    options.environment["MONITOR_SERVER_SYSTEMCTL"] = systemctl_;
    options.environment["MONITOR_SERVER_SYSTEMD_UNIT_DIR"] = UnitDirectory();
    // nullopt removes the variable, while "" sets it to an empty value; in both cases the server
    // falls back to its working directory.
    options.environment["KELVRA_MONITOR_SERVER_PATH"] = base;
    // systemd sets this for the processes of a unit; it is removed so that tests started from a
    // unit do not pass it on.
    options.environment["INVOCATION_ID"] = std::nullopt;
    return RunToEnd(std::move(options));
  }

  // What a run that reached the start-up sequence prints from an empty base directory.
  std::string RunsTheServer() const {
    // The missing config.yaml ends the run early, which makes this text a cheap proof that the
    // arguments led to the server and not to a control word.
    return "Service started\nError opening file: open " + temp_.path() +
           "/config.yaml: No such file or directory\n";
  }

  TempDirectory temp_;
  std::string systemctl_;
};

// An option that answers ends the run, so "-v install" prints the version and installs nothing.
// Help wins over the version even when it comes second, and "--" ends the options, so the "-x"
// behind it is not reported as unknown.
TEST_F(EntryTest, OptionsAnswerOnTheirOwn) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string version = "版本号：0.1.0\n";
  const Case cases[] = {
      {{"-v"}, 0, version, ""},
      {{"--v"}, 0, version, ""},
      {{"-v=true"}, 0, version, ""},
      {{"-v", "install"}, 0, version, ""},
      {{"-v", "--", "-x"}, 0, version, ""},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-v", "-help", "install"}, 0, "", kUsage},
      {{"-x"}, 2, "", std::string("flag provided but not defined: -x\n") + kUsage},
      {{"-v=maybe"},
       2,
       "",
       std::string("invalid boolean value \"maybe\" for -v: parse error\n") + kUsage},
      {{"---v"}, 2, "", std::string("bad flag syntax: ---v\n") + kUsage},
      {{"-="}, 2, "", std::string("bad flag syntax: -=\n") + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
}

// A control word counts only as the first argument and in its exact spelling: behind "-v=false" or
// "--", "install" is passed over and the server starts.
TEST_F(EntryTest, WordsThatAreNoControlWordRunTheServer) {
  const std::vector<std::vector<std::string>> cases = {
      {},    {"Install"},       {"INSTALL"},   {"status"}, {"restart"}, {"-v=false", "install"},
      {"-"}, {"--", "install"}, {"install=1"}, {""},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, RunsTheServer());
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(EntryTest, TheBaseDirectoryComesFromTheEnvironmentElseTheWorkingDirectory) {
  TempDirectory base;
  Outcome from_variable = Run({}, base.path());
  EXPECT_EQ(from_variable.out, "Service started\nError opening file: open " + base.path() +
                                   "/config.yaml: No such file or directory\n");
  Outcome empty_variable = Run({}, "");
  EXPECT_EQ(empty_variable.out, RunsTheServer());

  // A working directory that is gone: the status is 0, not 1.
  Process::Options options;
  options.program = "/bin/sh";
  // The shell enters the folder, removes it from under itself and then becomes the server, whose
  // path arrives as $0. The server thus starts in a directory that no longer has a name.
  options.args = {"-c", "cd " + temp_.path() + "/gone && rmdir ../gone && exec \"$0\"",
                  ServerBinary()};
  std::filesystem::create_directories(temp_.path() + "/gone");
  // Must be unset, or the server would have a base directory without asking for the working
  // directory.
  options.environment["KELVRA_MONITOR_SERVER_PATH"] = std::nullopt;
  Outcome gone = RunToEnd(options);
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out,
            "Error getting current working directory: getwd: No such file or directory\n");
}

TEST_F(EntryTest, InstallWritesTheUnitOnceAndUninstallRemovesIt) {
  // Holds the characters that need care in a unit file. In the expected text the quotes gain a
  // backslash and "%" is doubled, while "$" stays single because systemd does not expand variables
  // in Environment=.
  const std::string base = temp_.path() + "/base with \"quotes\", $HOME and 100%";
  // Everything after the control word is ignored, even "-v".
  Outcome installed = Run({"install", "-v", "further", "words"}, base);
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out, "安装服务成功\n");
  EXPECT_EQ(installed.err, "");
  const std::string executable = std::filesystem::canonical(ServerBinary()).string();
  EXPECT_EQ(ReadFile(UnitFile()),
            "# Written by \"monitor-server install\"; removed by \"monitor-server uninstall\".\n"
            "[Unit]\n"
            "Description=监控服务端 - 这是一个监控服务端工具。\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"" +
                executable +
                "\"\n"
                "Environment=\"KELVRA_MONITOR_SERVER_PATH=" +
                temp_.path() +
                "/base with \\\"quotes\\\", $HOME and 100%%\"\n"
                "LimitNOFILE=65536\n"
                "SuccessExitStatus=1\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  // The reload comes before the enable, so that systemd knows the new file by then.
  EXPECT_EQ(Calls(), "daemon-reload\nenable monitor-server.service\n");

  // An existing unit is not replaced. The status stays 0, so only the printed line tells the
  // failure from a success.
  Outcome again = Run({"install"}, "");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "安装服务失败:  service monitor-server already exists\n");

  Outcome removed = Run({"uninstall"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "卸载服务成功\n");
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  // The refused second install added no call between the two pairs.
  EXPECT_EQ(Calls(),
            "daemon-reload\nenable monitor-server.service\n"
            "disable monitor-server.service\ndaemon-reload\n");

  Outcome not_installed = Run({"uninstall"});
  EXPECT_EQ(not_installed.status, 0);
  EXPECT_EQ(not_installed.out, "卸载服务失败:  service monitor-server is not installed\n");

  // Unset, the variable is registered with an empty value.
  ASSERT_EQ(Run({"install"}).out, "安装服务成功\n");
  // The line feeds on both sides pin the whole line, so a value that is not empty would not match.
  EXPECT_THAT(ReadFile(UnitFile()), HasSubstr("\nEnvironment=\"KELVRA_MONITOR_SERVER_PATH=\"\n"));
}

TEST_F(EntryTest, TheUnitRunsTheExecutableWhateverItsPathHolds) {
  // ExecStart= would take "$HOME" for a variable and "%h" for a specifier.
  const std::string folder = temp_.path() + "/bin $HOME %h";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(ServerBinary(), folder + "/monitor-server");
  // argv[0] is still "./monitor-server" here, so the path in the unit has to come from the
  // executable that is really running.
  ASSERT_EQ(Run({"install"}, "", folder + "/monitor-server").out, "安装服务成功\n");
  EXPECT_THAT(ReadFile(UnitFile()),
              HasSubstr("\nExecStart=\"" + temp_.path() + "/bin $$HOME %%h/monitor-server\"\n"));
}

TEST_F(EntryTest, StartAndStopGoThroughSystemctl) {
  Outcome started = Run({"start"});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "运行服务成功\n");
  // With --no-block systemctl returns before the unit has stopped, so the server asks for the
  // state itself. The script answers "deactivating" on polls 1 and 2 and "inactive" on poll 3,
  // hence three is-active calls. It exits with 3 each time, so only the printed word tells the
  // states apart.
  Outcome stopped = Run({"stop", "now"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "停止服务成功\n");
  // The stop waits until the unit is inactive.
  EXPECT_EQ(Calls(),
            "start monitor-server.service\n"
            "stop --no-block monitor-server.service\n"
            "is-active monitor-server.service\n"
            "is-active monitor-server.service\n"
            "is-active monitor-server.service\n");
}

TEST_F(EntryTest, AFailedControlWordPrintsItsFailureLineAndEndsWithStatusZero) {
  // From here on each script call other than is-active fails with this text. The expected lines
  // join its two lines with "; " and drop the last line feed.
  temp_.Write("bin/fail", "Failed to start monitor-server.service: Access denied\nSee log.\n");
  struct Case {
    std::string word;
    std::string out;
  };
  const Case cases[] = {
      {"start", "运行服务失败:  " + systemctl_ +
                    " start monitor-server.service: Failed to start monitor-server.service: "
                    "Access denied; See log.\n"},
      {"stop", "停止服务失败:  " + systemctl_ +
                   " stop --no-block monitor-server.service: Failed to start "
                   "monitor-server.service: Access denied; See log.\n"},
      {"install", "安装服务失败:  " + systemctl_ +
                      " daemon-reload: Failed to start monitor-server.service: Access denied; "
                      "See log.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Outcome outcome = Run({c.word});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.out);
  }
  // A failed install leaves no unit behind.
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));

  // The "fail" file is still there, yet the error names the unit file: install opens it before its
  // first systemctl call.
  std::filesystem::remove_all(UnitDirectory());
  Outcome no_folder = Run({"install"});
  EXPECT_EQ(no_folder.status, 0);
  EXPECT_EQ(no_folder.out, "安装服务失败:  open " + UnitFile() + ": No such file or directory\n");
}

}  // namespace
}  // namespace monitor::e2e
