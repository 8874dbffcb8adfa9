// The service host on Windows: the Service Control Manager through advapi32, the console through
// kernel32. Every text crosses the API as UTF-16 and is kept as UTF-8 on this side.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_windows.h"
#include "host/result.h"
#include "host/service_host.h"
#include "host/service_host_windows.h"
#include "host/service_manager_windows.h"

namespace monitor::host {
namespace {

constexpr DWORD kServiceManagerControlAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
constexpr DWORD kServiceControlAccess =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;
constexpr DWORD kStopPollMilliseconds = 50;
// How long `stop` waits for the service's process to end once it has reported "stopped".
constexpr DWORD kProcessExitWaitMilliseconds = 10'000;
// Program::Start returns at once; the hint only covers launching the start-up task.
constexpr DWORD kStartWaitHintMilliseconds = 5'000;

// The status this process reports to the service manager: shared by the dispatcher's handler
// thread, the service thread and whichever thread ends the process. Once stopped it stays so.
class StatusReporter final {
 public:
  void Attach(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = handle;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }

  // Reports `state`. Running accepts stop, shutdown and pre-shutdown (sent before shutdown, with
  // the time set at install, so that pending writes are drained while the system still runs);
  // the pending states accept nothing.
  void Report(DWORD state, DWORD wait_hint) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr || status_.dwCurrentState == SERVICE_STOPPED) return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    status_.dwWaitHint = pending ? wait_hint : 0;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    SetServiceStatus(handle_, &status_);
  }

  // Answers an interrogation with the status last reported.
  void ReportCurrent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ != nullptr) SetServiceStatus(handle_, &status_);
  }

  // Reports stopped with `exit_code` (a service-specific code unless 0). Does nothing when the
  // service manager does not run this process.
  void ReportStopped(int exit_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr || status_.dwCurrentState == SERVICE_STOPPED) return;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWaitHint = 0;
    status_.dwCheckPoint = 0;
    status_.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    SetServiceStatus(handle_, &status_);
  }

 private:
  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;  // Guarded by mutex_.
  SERVICE_STATUS status_ = {};              // Guarded by mutex_.
};

StatusReporter& Reporter() {
  static StatusReporter* const reporter = new StatusReporter;
  return *reporter;
}

// Set by EndProcess before it tells the service manager that the service stopped, which lets the
// dispatcher return on the main thread while the ending thread has yet to end the process.
std::atomic<bool> process_ending{false};

class WindowsServiceHost;
// The host whose Run hands the main thread to the dispatcher; written before the dispatcher
// starts the service thread, read by it.
WindowsServiceHost* dispatched_host = nullptr;
// Signalled by the console control handler on Ctrl-C or Ctrl-Break.
HANDLE console_interrupt = nullptr;

// Implements ServiceHost for Windows. Called from the main thread; under the service manager
// the service thread and the dispatcher's handler share `stop_requested_` and the reporter.
class WindowsServiceHost final : public ServiceHost {
 public:
  WindowsServiceHost(Program& program, std::wstring name, std::wstring display_name,
                     std::wstring description,
                     std::vector<std::pair<std::string, std::string>> environment)
      : program_(program),
        name_(std::move(name)),
        display_name_(std::move(display_name)),
        description_(std::move(description)),
        environment_(std::move(environment)) {}

  Result Install() override {
    return InstallService(name_, display_name_, description_, environment_);
  }
  Result Uninstall() override { return UninstallService(name_); }
  Result Start() override;
  Result Stop() override;
  Result Run() override;

 private:
  static void WINAPI ServiceMain(DWORD argc, wchar_t** argv);
  static DWORD WINAPI HandleControl(DWORD control, DWORD event_type, void* event_data,
                                    void* context);
  static BOOL WINAPI HandleConsoleControl(DWORD control);

  // Program::Stop ends the process; the compiler is not told so through the virtual call.
  [[noreturn]] void StopProgram() {
    program_.Stop();
    std::abort();
  }
  Result OpenForControl(ScHandle& manager, ScHandle& service) const;
  Result RunUnderServiceManager();
  Result RunInteractively();
  // The service thread: start-pending, Program::Start, running, then Program::Stop once a stop
  // or shutdown control has come.
  void Serve();

  Program& program_;
  const std::wstring name_;
  const std::wstring display_name_;
  const std::wstring description_;
  const std::vector<std::pair<std::string, std::string>> environment_;

  HANDLE stop_requested_ = nullptr;  // Manual-reset event, set by the control handler.
  std::mutex mutex_;
  std::optional<Result> serve_error_;  // Guarded by mutex_: why the service thread gave up.
};

Result WindowsServiceHost::OpenForControl(ScHandle& manager, ScHandle& service) const {
  manager.Reset(OpenSCManagerW(nullptr, nullptr, kServiceManagerControlAccess));
  if (!manager) return LastSystemError();
  service.Reset(OpenServiceW(manager.get(), name_.c_str(), kServiceControlAccess));
  if (!service) return LastSystemError();
  return Result::Ok();
}

Result WindowsServiceHost::Start() {
  ScHandle manager(nullptr);
  ScHandle service(nullptr);
  if (Result opened = OpenForControl(manager, service); !opened.ok()) return opened;
  if (!StartServiceW(service.get(), 0, nullptr)) return LastSystemError();
  return Result::Ok();
}

Result WindowsServiceHost::Stop() {
  ScHandle manager(nullptr);
  ScHandle service(nullptr);
  if (Result opened = OpenForControl(manager, service); !opened.ok()) return opened;
  // The service's process, to wait for its end too: it reports "stopped" just before it exits,
  // and an installer that replaces or removes the program right after the stop finds its files
  // still in use until then.
  SERVICE_STATUS_PROCESS running = {};
  DWORD needed = 0;
  HANDLE process = nullptr;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&running),
                           sizeof running, &needed) &&
      running.dwProcessId != 0) {
    process = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
  }
  struct ProcessHandle {
    HANDLE handle;
    ~ProcessHandle() {
      if (handle != nullptr) CloseHandle(handle);
    }
  } process_handle{process};
  SERVICE_STATUS status = {};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return LastSystemError();
  for (;;) {
    if (!QueryServiceStatus(service.get(), &status)) return LastSystemError();
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    Sleep(kStopPollMilliseconds);
  }
  if (process != nullptr) WaitForSingleObject(process, kProcessExitWaitMilliseconds);
  return Result::Ok();
}

Result WindowsServiceHost::Run() {
  return StartedByServiceManager() ? RunUnderServiceManager() : RunInteractively();
}

Result WindowsServiceHost::RunUnderServiceManager() {
  stop_requested_ = CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  if (stop_requested_ == nullptr) return LastSystemError();
  dispatched_host = this;
  std::wstring name = name_;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsServiceHost::ServiceMain},
                                  {nullptr, nullptr}};
  // Holds the main thread until the service has stopped.
  const bool dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD error = GetLastError();
  // EndProcess reported the stop and is ending the process on another thread; the main thread
  // must not return and end it first with another status.
  if (process_ending.load()) {
    for (;;) Sleep(INFINITE);
  }
  if (!dispatched) return SystemError(error);
  std::lock_guard<std::mutex> lock(mutex_);
  if (serve_error_) return *serve_error_;
  return Result::Error("the service manager's dispatcher returned before the service ended");
}

void WINAPI WindowsServiceHost::ServiceMain(DWORD, wchar_t**) { dispatched_host->Serve(); }

void WindowsServiceHost::Serve() {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(name_.c_str(), &WindowsServiceHost::HandleControl, this);
  if (handle == nullptr) {
    // Without a status handle the service manager cannot be told anything; the dispatcher
    // returns once this thread does.
    std::lock_guard<std::mutex> lock(mutex_);
    serve_error_ = LastSystemError();
    return;
  }
  Reporter().Attach(handle);
  Reporter().Report(SERVICE_START_PENDING, kStartWaitHintMilliseconds);
  if (Result started = program_.Start(); !started.ok()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      serve_error_ = started;
    }
    Reporter().ReportStopped(1);
    return;
  }
  Reporter().Report(SERVICE_RUNNING, 0);
  WaitForSingleObject(stop_requested_, INFINITE);
  StopProgram();
}

DWORD WINAPI WindowsServiceHost::HandleControl(DWORD control, DWORD, void*, void* context) {
  auto* host = static_cast<WindowsServiceHost*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      // Stop drains pending writes before it ends the process; the hint tells the service
      // manager how long that may take.
      Reporter().Report(SERVICE_STOP_PENDING, kStopWaitHintMilliseconds);
      SetEvent(host->stop_requested_);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      Reporter().ReportCurrent();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

Result WindowsServiceHost::RunInteractively() {
  console_interrupt =
      CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  if (console_interrupt == nullptr) return LastSystemError();
  if (!SetConsoleCtrlHandler(&WindowsServiceHost::HandleConsoleControl, TRUE)) {
    return LastSystemError();
  }
  if (Result started = program_.Start(); !started.ok()) return started;
  WaitForSingleObject(console_interrupt, INFINITE);
  StopProgram();
}

// Runs on a thread the system creates for each console event. Closing the console, logging off
// and shutting down are left to the system's default handling.
BOOL WINAPI WindowsServiceHost::HandleConsoleControl(DWORD control) {
  if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(console_interrupt);
  return TRUE;
}

}  // namespace

std::optional<std::string> ParentProcessName() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  std::optional<DWORD> parent;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    processes.push_back(entry);
  }
  CloseHandle(snapshot);
  if (!parent) return std::nullopt;
  for (const PROCESSENTRY32W& process : processes) {
    if (process.th32ProcessID == *parent) return WideToUtf8(process.szExeFile);
  }
  return std::nullopt;
}

bool StartedByServiceManager() {
  const std::optional<std::string> parent = ParentProcessName();
  if (!parent) return false;
  const std::wstring name = Utf8ToWide(*parent);
  return CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), L"services.exe", -1,
                              /*bIgnoreCase=*/TRUE) == CSTR_EQUAL;
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.push_back(WideToUtf8(argv[i]));
  return arguments;
}

std::unique_ptr<ServiceHost> NewServiceHost(Program& program, ServiceDescription description,
                                            Result& error) {
  std::optional<std::wstring> name = StrictUtf8ToWide(description.name);
  if (!name || name->empty()) {
    error = Result::Error("the service name is empty or not valid UTF-8");
    return nullptr;
  }
  error = Result::Ok();
  return std::make_unique<WindowsServiceHost>(
      program, *std::move(name), Utf8ToWide(description.display_name),
      Utf8ToWide(description.description), std::move(description.environment));
}

void EndProcess(int exit_code) {
  process_ending.store(true);
  Reporter().ReportStopped(exit_code);
  ExitProcess(static_cast<UINT>(exit_code));
}

}  // namespace monitor::host
