#include "common/path.h"

#include <filesystem>

namespace monitor {

std::string JoinPath(std::string_view base, std::string_view name) {
  std::filesystem::path joined(base);
  joined /= std::filesystem::path(name);
  std::string cleaned = joined.lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/.." gives "a/"); drop it.
  while (cleaned.size() > 1 && (cleaned.back() == '/' || cleaned.back() == '\\')) {
    cleaned.pop_back();
  }
  return cleaned.empty() ? std::string(".") : cleaned;
}

}  // namespace monitor
