// What the Wine checks need to see or bend that Wine's own tools cannot:
//   scm-check query NAME         the service's state, accepted controls and exit codes
//   scm-check interrogate NAME   the same, as answered by the service to an interrogation
//   scm-check volatile-event-log / restore-event-log
//       replace the event log's Application key by an empty volatile one, under which no
//       lasting key can be created (so registering an event-log source fails), and back.
// Prints one line; ends with 0 on success, 1 on failure.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kApplicationKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    default:
      return "OTHER";
  }
}

int Fail(const char* what, DWORD error) {
  std::printf("%s failed: %lu\n", what, error);
  return 1;
}

int QueryService(const wchar_t* name, bool interrogate) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail("OpenSCManager", GetLastError());
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
  if (service == nullptr) return Fail("OpenService", GetLastError());
  SERVICE_STATUS status = {};
  const BOOL ok = interrogate ? ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)
                              : QueryServiceStatus(service, &status);
  if (!ok) return Fail(interrogate ? "interrogate" : "query", GetLastError());
  std::printf("state=%s accepts=%s%s%s exit=%lu specific=%lu\n", StateName(status.dwCurrentState),
              status.dwControlsAccepted & SERVICE_ACCEPT_STOP ? "stop," : "",
              status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN ? "shutdown" : "",
              status.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN ? ",preshutdown" : "",
              status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}

int ReplaceApplicationKey(DWORD options) {
  LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kApplicationKey);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return Fail("RegDeleteKey", status);
  }
  HKEY key = nullptr;
  status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApplicationKey, 0, nullptr, options, KEY_READ,
                           nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Fail("RegCreateKeyEx", status);
  RegCloseKey(key);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"query" && argc > 2) return QueryService(argv[2], false);
  if (command == L"interrogate" && argc > 2) return QueryService(argv[2], true);
  if (command == L"volatile-event-log") return ReplaceApplicationKey(REG_OPTION_VOLATILE);
  if (command == L"restore-event-log") return ReplaceApplicationKey(REG_OPTION_NON_VOLATILE);
  std::printf("usage: scm-check query|interrogate NAME | volatile-event-log | restore-event-log\n");
  return 1;
}
