#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records of a segment file.
//
// A segment file is a run of records, each a 24-byte header and then the payload, integers little
// endian:
//
//   offset  size  field
//        0     4  magic, the bytes "MSR2" (keyed; "MSR1": plain, see below)
//        4     4  payload length (at most 1 GiB)
//        8     8  position
//       16     1  kind
//       17     3  zero
//       20     4  CRC-32 of the 32 characters of the spool's identity, then bytes 0..19 of the
//                 header, then the payload ("MSR1": of the header and the payload only)
//
// The checksum is zlib's CRC-32 (the IEEE polynomial), the same on every platform; it covers the
// header, so zeros or a torn header do not pass.
//
// Payloads are agents' reports, so a payload may hold a whole record with a correct plain CRC-32
// (anyone can compute one). Reading therefore follows the chain: a record is taken only where the
// one before it ends (or where its segment begins), with the position that follows (either
// format), or with a later position (positions skipped by a restart, see spool_folder.h) when it is
// keyed. Only after bytes that are no record does the reader search for the next record, and
// then it accepts only a keyed one, whose position is at least the one the chain expects and
// below the reservation: without the identity (which never leaves the server and its database)
// a keyed checksum cannot be computed, only guessed, once in 2^32 tries, and the bytes of a
// payload are searched only when damage or a tear lands on its record. A cryptographic MAC would
// close that last chance at a far higher cost per record; the identity enters the CRC as its
// 32-bit state, so a keyed CRC is no stronger than that either. New records are always keyed;
// plain "MSR1" records (written before keying) are read where the chain expects them, so that a
// spool of the earlier format drains; after damage, plain records are lost with the damage.

namespace monitor::spool {

constexpr size_t kRecordHeaderSize = 24;
constexpr uint32_t kMaxPayload = uint32_t{1} << 30;

// Little-endian integers of `bytes` bytes (at most 8), as every file of the spool holds them.
void PutLittleEndian(char* out, uint64_t value, int bytes);
uint64_t GetLittleEndian(const char* in, int bytes);

// The key of the records of the spool whose identity is `identity`: the CRC-32 state their
// checksum begins with.
uint32_t RecordKey(std::string_view identity);

// The bytes a record of `payload` takes: header and payload.
size_t EncodedRecordSize(std::string_view payload);

// Appends a keyed record to `out`.
void EncodeRecord(uint32_t key, uint64_t position, uint8_t kind, std::string_view payload,
                  std::string& out);

struct DecodedRecord {
  uint64_t position = 0;
  uint8_t kind = 0;
  std::string_view payload;  // within the data decoded
  size_t size = 0;           // header and payload
  bool keyed = false;
};

// The record at `offset` of `data` when it is whole and verifies (keyed with `key`, or plain),
// with a position in [lo, hi).
std::optional<DecodedRecord> DecodeRecord(std::string_view data, size_t offset, uint64_t lo,
                                          uint64_t hi, uint32_t key);

// The record at `offset` that continues a chain whose next position is `expected`: one at
// exactly `expected` (keyed or plain), or a keyed one in (expected, hi).
std::optional<DecodedRecord> DecodeNextRecord(std::string_view data, size_t offset,
                                              uint64_t expected, uint64_t hi, uint32_t key);

// The first offset at or after `from` where a keyed record with a position in [lo, hi)
// verifies: the only records accepted past bytes that are none.
std::optional<size_t> FindKeyedRecord(std::string_view data, size_t from, uint64_t lo, uint64_t hi,
                                      uint32_t key);

}  // namespace monitor::spool
