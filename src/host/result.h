#pragma once

#include <string>
#include <utility>

namespace monitor::host {

// The outcome of a service-host operation: success, or the error's text. The service host is also
// built for Windows, where Abseil is not at hand, so it carries this small type of its own.
class [[nodiscard]] Result {
 public:
  static Result Ok() { return Result(); }
  static Result Error(std::string message) { return Result(std::move(message)); }

  bool ok() const { return !failed_; }
  // The error's text; empty on success.
  const std::string& message() const { return message_; }

 private:
  Result() = default;
  explicit Result(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace monitor::host
