#include "common/path.h"

#ifdef _WIN32
#include "common/text_windows.h"
#endif

namespace monitor {

// On Windows through the program's own conversions, which replace what does not convert (invalid
// UTF-8, an unpaired surrogate in a file name) instead of throwing as the standard library's do.
std::filesystem::path PathFromUtf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(Utf8ToWide(text));
#else
  return std::filesystem::path(text);
#endif
}

std::string Utf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
  return WideToUtf8(path.native());
#else
  return path.native();
#endif
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  return _wfopen(Utf8ToWide(path).c_str(), Utf8ToWide(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::filesystem::path joined = PathFromUtf8(base);
  joined /= PathFromUtf8(name);
  std::string cleaned = Utf8FromPath(joined.lexically_normal());
  // lexically_normal keeps a trailing separator ("a/b/.." gives "a/"); drop it.
  while (cleaned.size() > 1 && (cleaned.back() == '/' || cleaned.back() == '\\')) {
    cleaned.pop_back();
  }
  return cleaned.empty() ? std::string(".") : cleaned;
}

}  // namespace monitor
