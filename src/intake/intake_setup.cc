/*
 * Binds one reference to the caller's instruments or a private set, so users need no null check.
 */
#include "intake/intake_setup.h"

#include "absl/strings/str_cat.h"
#include "metrics/registry.h"

namespace monitor::intake {

struct IntakeMetrics::Own {
  metrics::Registry registry;
  metrics::ServerMetrics metrics{registry};
};

// own_ is declared before metrics_, so it exists when metrics_ binds into it.
IntakeMetrics::IntakeMetrics(const metrics::ServerMetrics* given)
    : own_(given == nullptr ? std::make_unique<Own>() : nullptr),
      metrics_(given != nullptr ? *given : own_->metrics) {}

// Defined here, where Own is complete, as unique_ptr needs to delete it.
IntakeMetrics::~IntakeMetrics() = default;

absl::Status NoMemoryToHold() {
  return absl::ResourceExhaustedError("server out of memory: the report cannot be held");
}

// `waiting` ends the sentence: 3, 2048, "for x" gives "3 reports (2048 bytes) waiting for x".
absl::Status Overloaded(size_t reports, int64_t bytes, absl::string_view waiting) {
  return absl::UnavailableError(absl::StrCat("server overloaded: ", reports, " reports (", bytes,
                                             " bytes) waiting ", waiting));
}

}  // namespace monitor::intake
