#pragma once

#include <string>
#include <string_view>

namespace monitor {

// Joins `name` onto `base` with one separator between them and cleans the result ("." and ".."
// segments resolved lexically, repeated separators collapsed), so "/srv/m/" and "logs" give
// "/srv/m/logs" and an empty base gives "logs". An absolute `name` stands on its own. Touches no
// file.
std::string JoinPath(std::string_view base, std::string_view name);

}  // namespace monitor
