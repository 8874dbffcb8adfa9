#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/synchronization/notification.h"
#include "spool/spool.h"

namespace monitor::test {

// Appends a record and waits for its answer: its position once it is on stable storage.
inline absl::StatusOr<uint64_t> AppendAndWait(spool::Spool& spool, uint8_t kind,
                                              std::string_view payload) {
  absl::StatusOr<uint64_t> result;
  absl::Notification appended;
  spool.AppendThen(kind, std::string(payload), [&](absl::StatusOr<uint64_t> position) {
    result = std::move(position);
    appended.Notify();
  });
  appended.WaitForNotification();
  return result;
}

}  // namespace monitor::test
