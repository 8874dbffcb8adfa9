#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "spool/position_set.h"
#include "spool/spool_file.h"

// The folder of a spool holds:
//
//   identity                  32 lower-case hexadecimal digits (and a line feed), written once
//                             to identity.tmp, synced, renamed into place, the folder synced.
//   00000000000000000001.seg  segment files, named by the first position they may hold, in 20
//                             digits, so that sorting the names orders them by position. Every
//                             position in a segment is at least its name and below the next
//                             segment's name. The newest segment is the one appended to; it is
//                             never deleted, so its name keeps the next position durable even
//                             when every record before it is done and deleted.
//   reserved                  the reservation of positions: a decimal position and a line
//                             feed; no record at or past it was ever written (see below). Written
//                             to reserved.tmp, synced, renamed into place, the folder synced.
//   handed                    the ranges of positions handed out by Take and not yet done or
//                             given back, and the interrupted counts of records (see below).
//   lock                      locked by the process that has the spool open, which writes its
//                             process id in it.
//
// The reservation in `reserved` keeps positions from being given twice: before the sync task
// writes a record at or past it, it reserves the next 65,536 positions (one more sync per block).
// Open continues at the reservation, above every position ever written, and the positions between
// the last record found and it are a gap; so damage that Open has to cut from the end of the
// newest segment cannot give a record that was acknowledged (and perhaps stored) a new
// successor with its position. A spool closed in order lowers the reservation to the position
// that follows its last record, so that positions run on without a gap across a plain restart.
//
// The file `handed` is "MSH1", a 4-byte count of entries, the entries of 24 bytes each (first
// position, last position, interrupted count in 4 bytes, 4 bytes of flags: 1 when the range is
// handed out now), and a CRC-32 of all that; bytes after it are left from a longer earlier
// version. It is rewritten at offset 0 on every Take, Return and Done that changes it, with one
// write and no sync: it has to survive the death of the process (killed for memory while
// decoding a record, say), and the page cache survives that; a crash of the machine may lose it,
// and with it only the counts. Open adds 1 to the count of every record in a range handed out,
// and rewrites the file with those counts and nothing handed out.

namespace monitor::spool {

// Positions reserved at once.
constexpr uint64_t kReservationBlock = 65536;

// The name of the segment file whose first position is `first`.
std::string SegmentName(uint64_t first);

// The first position of the segment file named `name`; nullopt for any other file.
std::optional<uint64_t> ParseSegmentName(std::string_view name);

// The segment files in `dir`: first position -> file name.
absl::StatusOr<std::map<uint64_t, std::string>> ListSegments(const std::string& dir);

// Reads the spool's identity, or makes it on first use (`may_make`: the folder holds no segment
// file): 128 bits from std::random_device (the system's random source: getrandom or
// /dev/urandom, rand_s on Windows), written whole, so that a crash leaves either no identity or
// the whole one. DataLoss, naming the folder, when it is not an identity, or when it is missing
// and `may_make` is false.
absl::StatusOr<std::string> ReadOrMakeIdentity(const std::string& dir, bool may_make);

// The reservation; 0 when the folder has none (a spool of the earlier format, or a new one).
// DataLoss when the file is not one.
absl::StatusOr<uint64_t> ReadReservation(const std::string& dir);

// Replaces the reservation, whole, durably.
absl::Status WriteReservation(const std::string& dir, uint64_t reserved);

// Deletes the temporary files a crash may have left before their rename: they hold nothing that
// counts.
void RemoveTemporaryFiles(const std::string& dir);

// Opens (or makes) the file `handed` and reads the interrupted counts it gives to the records of
// this process into `counts`: its counts, and 1 more for every record its process had handed
// out. Nothing when the file is not one.
absl::StatusOr<std::unique_ptr<SpoolFile>> OpenHanded(const std::string& dir, Spans& counts);

// The content of the file `handed`: `handed` (ranges handed out now) and `counts` (interrupted
// counts).
std::string EncodeHanded(const Spans& handed, const Spans& counts);

}  // namespace monitor::spool
