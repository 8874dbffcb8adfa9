// The server as the Wine checks install, start and stop it: the real entry point and service host
// with a stand-in program. Start notes in a marker file beside the executable how the process
// was started; Stop notes that it ran, takes a moment as the real drain of pending writes may,
// and ends the process as the real one does.
#include <windows.h>

#include <string>

#include "common/console.h"
#include "host/entry.h"
#include "host/service_host.h"
#include "host/service_host_windows.h"

namespace {

using monitor::host::Result;

// Beside the executable, since a service starts in the system folder, and Wine does not hand it
// the service's registered environment.
std::wstring MarkerPath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  path.resize(path.find_last_of(L'\\') + 1);
  return path + L"probe-marker.txt";
}

void AppendToMarker(const std::string& text) {
  HANDLE file = CreateFileW(MarkerPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

class ProbeProgram final : public monitor::host::Program {
 public:
  Result Start() override {
    monitor::PrintLine("Service started");
    AppendToMarker("parent=" + monitor::host::ParentProcessName().value_or("") + "\n" +
                   "service-manager=" + (monitor::host::StartedByServiceManager() ? "yes" : "no") +
                   "\n" + "started\n");
    return Result::Ok();
  }

  [[noreturn]] void Stop() override {
    monitor::PrintLine("Service stopped");
    AppendToMarker("stopped\n");
    Sleep(500);
    monitor::host::EndProcess(1);
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ProbeProgram program;
  return monitor::host::Main(monitor::host::Utf8Arguments(argc, argv), program);
}
