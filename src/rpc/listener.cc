/*
 * Holds the listener code common to both platforms: ParsePort checks the port text before Open
 * binds, asking the platform's ServicePort only when the text is no number, and address() formats
 * the result.
 */
#include "rpc/listener.h"

#include <algorithm>
#include <string_view>

namespace monitor::rpc {

absl::StatusOr<int> Listener::ParsePort(const std::string& text) {
  const std::string address = ":" + text;
  if (text.find(':') != std::string::npos) {
    return absl::InvalidArgumentError("listen tcp: address " + address +
                                      ": too many colons in address");
  }
  // Port 0 makes bind choose a free port.
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign leaves no digits and falls through to the service lookup.
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Saturate: any number with more digits than a port has is out of range all the same.
    long value = 0;
    for (char c : digits) value = std::min(value * 10 + (c - '0'), 1'000'000L);
    // "-0" stays 0 and is accepted, while "-1" fails the range check below.
    if (negative) value = -value;
    if (value < 0 || value > 65535) {
      return absl::InvalidArgumentError("listen tcp: address " + address + ": invalid port");
    }
    return static_cast<int>(value);
  }
  if (std::optional<int> port = ServicePort(text); port.has_value()) return *port;
  return absl::InvalidArgumentError("listen tcp: address " + address + ": unknown port");
}

std::string Listener::address() const {
  return std::string(ipv6_ ? "[::]" : "0.0.0.0") + ":" + std::to_string(port_);
}

}  // namespace monitor::rpc
