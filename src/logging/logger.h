#pragma once

#include <concepts>
#include <functional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace monitor::logging {

enum class Level { kDebug, kInfo, kWarn, kError };

// Writes one entry, at `level` from the source position `where`, with `message` made by
// MakeMessage, to the process-wide logger's outputs. Before the logger is created (see
// logging.h) entries go to standard output only. Safe to call from any thread.
void Log(Level level, const std::source_location& where, std::string_view message);

// Called with the level of every entry Log writes, on the thread that logs it (start-up counts
// the lines in its metrics with it). Set once, at start-up, before another thread logs; `hook`
// must live until the process ends, or until SetLineHook(nullptr) when no thread logs any more.
using LineHook = std::function<void(Level)>;
void SetLineHook(const LineHook* hook);

namespace internal {

template <typename T>
concept Text = std::convertible_to<const T&, std::string_view> ||
    std::convertible_to<const T&, absl::string_view>;

template <typename T>
void AppendOperand(std::string& out, const T& operand) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    out.append(std::string_view(operand));
  } else if constexpr (std::convertible_to<const T&, absl::string_view>) {
    absl::string_view text(operand);
    out.append(text.data(), text.size());
  } else if constexpr (std::is_same_v<T, absl::Status>) {
    out.append(operand.message().data(), operand.message().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(operand ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    out.append(std::to_string(operand));
  } else {
    std::ostringstream stream;
    stream << operand;
    out.append(stream.str());
  }
}

}  // namespace internal

// Makes the message of one entry from its operands: a single text operand is the message
// unchanged; otherwise the operands' text forms are concatenated, with one space between two
// neighbours only when neither is a text. An error (absl::Status) gives its message, so
// ("failed to serve: ", error) reads "failed to serve: <error>".
template <typename... Operands>
std::string MakeMessage(const Operands&... operands) {
  std::string out;
  bool previous_is_text = true;
  bool first = true;
  [[maybe_unused]] auto append = [&]<typename T>(const T& operand) {
    constexpr bool is_text = internal::Text<T>;
    if (!first && !is_text && !previous_is_text) out.push_back(' ');
    internal::AppendOperand(out, operand);
    previous_is_text = is_text;
    first = false;
  };
  (append(operands), ...);
  return out;
}

// Logging at Info and Error level, with the caller's position taken without macros:
//
//   logging::Info("Serving ", port, "...");
//   logging::Error("failed to serve: ", status);
//
// ErrorAt names the position explicitly, for helpers that log on behalf of their caller.
template <typename... Operands>
struct Info {
  explicit Info(const Operands&... operands,
                std::source_location where = std::source_location::current()) {
    Log(Level::kInfo, where, MakeMessage(operands...));
  }
};
template <typename... Operands>
Info(const Operands&...) -> Info<Operands...>;

template <typename... Operands>
struct Error {
  explicit Error(const Operands&... operands,
                 std::source_location where = std::source_location::current()) {
    Log(Level::kError, where, MakeMessage(operands...));
  }
};
template <typename... Operands>
Error(const Operands&...) -> Error<Operands...>;

template <typename... Operands>
void ErrorAt(const std::source_location& where, const Operands&... operands) {
  Log(Level::kError, where, MakeMessage(operands...));
}

}  // namespace monitor::logging
