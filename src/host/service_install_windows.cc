// Installing and removing the Windows service: the service manager's entry, the environment in the
// service's registry key, and the event-log source.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_windows.h"
#include "host/result.h"
#include "host/service_manager_windows.h"

namespace monitor::host {
namespace {

constexpr std::wstring_view kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr std::wstring_view kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Lets the source's events be shown with the generic texts of eventcreate; the server itself
// writes nothing to the event log.
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kEventTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Owns an open registry key.
class RegistryKey final {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }
  // Closes the key now, returning the outcome.
  LSTATUS Close() {
    HKEY key = std::exchange(key_, nullptr);
    return key == nullptr ? ERROR_SUCCESS : RegCloseKey(key);
  }

 private:
  HKEY key_ = nullptr;
};

LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

// Sets a string value; `text` holds its terminating null(s).
LSTATUS SetText(HKEY key, const wchar_t* name, DWORD type, std::wstring_view text) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

// Quotes `argument` by the rules Windows programs use to split their command line: unchanged
// unless it holds a blank or a quote (or is empty); otherwise inside quotes, with each quote
// escaped and the backslashes before a quote or the closing quote doubled.
std::wstring QuoteCommandLineArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// The absolute path of the running executable.
std::optional<std::wstring> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

Result WriteEnvironment(const std::wstring& service,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
  // One "key=value" text per entry, each ended by a null, and a null after the last.
  std::wstring value;
  for (const auto& [name, text] : environment) {
    const std::optional<std::wstring> entry = StrictUtf8ToWide(name + "=" + text);
    if (!entry || entry->find(L'\0') != std::wstring::npos) {
      return Result::Error("failed setting env var registry key, err = the value of " + name +
                           " is not valid UTF-8 text");
    }
    value += *entry;
    value.push_back(L'\0');
  }
  value.push_back(L'\0');

  RegistryKey key;
  const std::wstring path = std::wstring(kServicesKey) + service;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) {
    return Result::Error("failed creating env var registry key, err = " + SystemErrorText(status));
  }
  status = SetText(key.get(), L"Environment", REG_MULTI_SZ, value);
  if (status != ERROR_SUCCESS) {
    return Result::Error("failed setting env var registry key, err = " + SystemErrorText(status));
  }
  status = key.Close();
  if (status != ERROR_SUCCESS) {
    return Result::Error("failed closing env var registry key, err = " + SystemErrorText(status));
  }
  return Result::Ok();
}

// Registers the event-log source named after the service. A source that exists already is
// brought up to date; a key this call created is removed again when its values cannot be set.
LSTATUS SetupEventLogSource(const std::wstring& name) {
  RegistryKey key;
  DWORD disposition = 0;
  const std::wstring path = std::wstring(kEventLogKey) + name;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, key.out(), &disposition);
  if (status != ERROR_SUCCESS) return status;
  status = SetDword(key.get(), L"CustomSource", 1);
  if (status == ERROR_SUCCESS) {
    status = SetText(key.get(), L"EventMessageFile", REG_EXPAND_SZ,
                     std::wstring_view(kEventMessageFile, std::size(kEventMessageFile)));
  }
  if (status == ERROR_SUCCESS)
    status = SetDword(key.get(), L"TypesSupported", kEventTypesSupported);
  if (status == ERROR_SUCCESS) status = key.Close();
  if (status != ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY) {
    key.Close();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  }
  return status;
}

}  // namespace

Result InstallService(const std::wstring& name, const std::wstring& display_name,
                      const std::wstring& description,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  const std::optional<std::wstring> executable = ExecutablePath();
  if (!executable) return LastSystemError();
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return LastSystemError();

  // Written before the check for an existing service, so a second install updates it.
  if (Result written = WriteEnvironment(name, environment); !written.ok()) return written;

  if (ScHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
      existing) {
    return Result::Error("service " + WideToUtf8(name) + " already exists");
  }

  const std::wstring command_line = QuoteCommandLineArgument(*executable);
  ScHandle service(CreateServiceW(manager.get(), name.c_str(), display_name.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_IGNORE, command_line.c_str(),
                                  /*lpLoadOrderGroup=*/nullptr, /*lpdwTagId=*/nullptr,
                                  /*lpDependencies=*/nullptr, /*lpServiceStartName=*/nullptr,
                                  /*lpPassword=*/nullptr));
  if (!service) return LastSystemError();

  // From here on a failure deletes the service again: install succeeds whole or not at all.
  std::wstring description_text = description;
  SERVICE_DESCRIPTIONW config = {description_text.data()};
  // At system shutdown the drain gets as long as a stop says it may take.
  SERVICE_PRESHUTDOWN_INFO preshutdown = {kStopWaitHintMilliseconds};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &config) ||
      !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    const DWORD error = GetLastError();
    DeleteService(service.get());
    return SystemError(error);
  }
  if (const LSTATUS status = SetupEventLogSource(name); status != ERROR_SUCCESS) {
    DeleteService(service.get());
    return Result::Error("SetupEventLogSource() failed: " + SystemErrorText(status));
  }
  return Result::Ok();
}

Result UninstallService(const std::wstring& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return LastSystemError();
  ScHandle service(OpenServiceW(manager.get(), name.c_str(), DELETE));
  if (!service) return Result::Error("service " + WideToUtf8(name) + " is not installed");
  if (!DeleteService(service.get())) return LastSystemError();
  service.Reset();

  const std::wstring path = std::wstring(kEventLogKey) + name;
  if (const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
      status != ERROR_SUCCESS) {
    return Result::Error("RemoveEventLogSource() failed: " + SystemErrorText(status));
  }
  return Result::Ok();
}

}  // namespace monitor::host
