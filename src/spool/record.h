#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace monitor::spool {

// One record as read back.
struct Record {
  // Its place in the spool: 1 for the first record ever appended, then one more for each record,
  // never reused, also when Open cuts the record off (a damaged record leaves a gap; so does a
  // restart after the process died, which goes on above every position it may have used).
  uint64_t position = 0;
  uint8_t kind = 0;
  std::string payload;
  // How many earlier processes ended (died or stopped) while this record was handed out by Take
  // and not yet Done or Returned: a record that keeps ending the process that writes it shows
  // here, and one at 2 or more is handed out alone.
  uint32_t interrupted = 0;
  // When it was appended (the time its group was synced), for a record this process appended;
  // nullopt for one found at Open.
  std::optional<absl::Time> appended;
};

// What Open found, for the caller to log: the spool itself logs nothing.
struct Recovery {
  uint64_t records = 0;  // whole records found
  int64_t bytes = 0;     // bytes the segment files hold after recovery
  // The newest segment's tail past its last whole record, cut off: most likely a write the
  // process did not finish (never synced, so never acknowledged); should it have been damage to
  // synced records, their positions are still never given again.
  std::string torn_segment;  // file name; empty when nothing was cut
  int64_t torn_bytes = 0;
  // Runs of bytes elsewhere that are no whole record (a checksum that does not match): skipped,
  // and the records after them read on. Also a tail cut off in which a record of this spool
  // verifies after the bad bytes (at a position that cannot follow): no plain tear.
  struct Damage {
    std::string segment;  // file name
    int64_t offset = 0;   // where the run begins in the file
    int64_t bytes = 0;    // how long it is
  };
  std::vector<Damage> damaged;
};

}  // namespace monitor::spool
