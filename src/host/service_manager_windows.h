#pragma once

// The service manager's side of the Windows service host, shared by its two files: the handles,
// the errors as results, and installing and removing the service (service_install_windows.cc).

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "common/text_windows.h"
#include "host/result.h"

namespace monitor::host {

// Program::Stop may wait up to 10 s for pending database writes before the process ends.
constexpr DWORD kStopWaitHintMilliseconds = 15'000;

inline Result SystemError(DWORD code) { return Result::Error(SystemErrorText(code)); }
inline Result LastSystemError() { return SystemError(GetLastError()); }

// Owns a handle of the service manager or of a service.
class ScHandle final {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() { Reset(); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset(SC_HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
    handle_ = handle;
  }

 private:
  SC_HANDLE handle_;
};

// Creates the service `name` (started automatically, its command line this executable), with its
// environment in the registry and an event-log source of its name; all or nothing. A second
// install updates the environment and then fails: the service exists already.
Result InstallService(const std::wstring& name, const std::wstring& display_name,
                      const std::wstring& description,
                      const std::vector<std::pair<std::string, std::string>>& environment);
// Deletes the service `name` and its event-log source.
Result UninstallService(const std::wstring& name);

}  // namespace monitor::host
