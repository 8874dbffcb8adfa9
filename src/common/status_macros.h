/*
 * Passes a failed call's status to the caller by returning early, so the enclosing function must
 * return a type that an absl::Status converts to. Both macros evaluate their expression once.
 */
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

// Early-return helpers for absl::Status / absl::StatusOr (Debian's Abseil ships without them).
//
//   RETURN_IF_ERROR(pool.Ping());
//   ASSIGN_OR_RETURN(Listener listener, OpenListener(port));

#define MONITOR_STATUS_CONCAT_INNER(a, b) a##b
#define MONITOR_STATUS_CONCAT(a, b) MONITOR_STATUS_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                           \
  do {                                                                  \
    if (::absl::Status monitor_status = (expr); !monitor_status.ok()) { \
      return monitor_status;                                            \
    }                                                                   \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  MONITOR_ASSIGN_OR_RETURN_IMPL(MONITOR_STATUS_CONCAT(monitor_statusor_, __LINE__), lhs, expr)

// Stays several statements, with no enclosing block, so that a variable declared in lhs outlives
// the macro.
#define MONITOR_ASSIGN_OR_RETURN_IMPL(statusor, lhs, expr) \
  auto statusor = (expr);                                  \
  if (!statusor.ok()) {                                    \
    return std::move(statusor).status();                   \
  }                                                        \
  lhs = std::move(statusor).value()
