/*
 * Keeps one process-wide folder path in a function-local string, which the setter replaces and the
 * getter exposes by reference.
 */
#include "common/base_directory.h"

namespace monitor {
namespace {

// Never deleted, so the path stays readable while static objects are destroyed at exit.
std::string& Storage() {
  static std::string* const directory = new std::string;
  return *directory;
}

}  // namespace

const std::string& BaseDirectory() { return Storage(); }
void SetBaseDirectory(std::string directory) { Storage() = std::move(directory); }

}  // namespace monitor
