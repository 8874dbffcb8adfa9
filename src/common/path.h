#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace monitor {

// Joins `name` onto `base` with one separator between them and cleans the result ("." and ".."
// segments resolved lexically, repeated separators collapsed), so "/srv/m/" and "logs" give
// "/srv/m/logs" and an empty base gives "logs". An absolute `name` stands on its own. Touches no
// file. Both texts and the result are UTF-8.
std::string JoinPath(std::string_view base, std::string_view name);

// The path named by the UTF-8 text `text`, and back. The program keeps paths as UTF-8 on every
// platform; std::filesystem::path's narrow-text conversions would take, on Windows, the ANSI code
// page instead, which cannot hold every path.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8FromPath(const std::filesystem::path& path);

// std::fopen for the UTF-8 path `path`: on Windows through _wfopen, since fopen takes the ANSI
// code page there. Sets errno on failure, as fopen does.
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace monitor
