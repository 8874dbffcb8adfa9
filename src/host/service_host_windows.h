#pragma once

#include <optional>
#include <string>
#include <vector>

// What the Windows service host offers beyond the portable interface of service_host.h.
namespace monitor::host {

// The image name of this process's parent ("services.exe" when the service manager started it),
// or nullopt when it cannot be found. Safe to call from any thread.
std::optional<std::string> ParentProcessName();

// True when the service manager started this process: the parent's image name is services.exe,
// compared without regard to case.
bool StartedByServiceManager();

// The arguments of wmain as UTF-8 texts, for the portable entry point.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);

}  // namespace monitor::host
