/*
 * Turns records into bytes and back: a fixed header with magic, length, position, kind and
 * checksum, then the payload. EncodeRecord writes the keyed form alone, while DecodeRecord also
 * reads the plain one. DecodeNextRecord applies DecodeRecord where a record should start;
 * FindKeyedRecord tries it at each keyed magic. Bytes that fail a check give nullopt, not an
 * error.
 */
#include "spool/record_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace monitor::spool {
namespace {

constexpr char kPlainMagic[4] = {'M', 'S', 'R', '1'};
constexpr char kKeyedMagic[4] = {'M', 'S', 'R', '2'};
// Ends just before the checksum field at byte 20, so the checksum never covers itself.
constexpr size_t kChecksummedHeader = 20;

// The checksum of a record, begun from `key` (0 for a plain record).
uint32_t Checksum(uint32_t key, const char* header, std::string_view payload) {
  uLong crc = key;
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header), kChecksummedHeader);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<uint32_t>(crc);
}

}  // namespace

void PutLittleEndian(char* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetLittleEndian(const char* in, int bytes) {
  uint64_t value = 0;
  // Goes from the highest byte down: 0x34, 0x12 gives 0x1234. Without the unsigned cast, a byte of
  // 0x80 or more could sign-extend over the higher bits.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

uint32_t RecordKey(std::string_view identity) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(identity.data()), identity.size()));
}

size_t EncodedRecordSize(std::string_view payload) { return kRecordHeaderSize + payload.size(); }

void EncodeRecord(uint32_t key, uint64_t position, uint8_t kind, std::string_view payload,
                  std::string& out) {
  // Zeroed because bytes 17 to 19 are never set below, and DecodeRecord rejects a record where
  // they are not zero.
  char header[kRecordHeaderSize] = {};
  std::memcpy(header, kKeyedMagic, sizeof(kKeyedMagic));
  PutLittleEndian(header + 4, payload.size(), 4);
  PutLittleEndian(header + 8, position, 8);
  header[16] = static_cast<char>(kind);
  PutLittleEndian(header + 20, Checksum(key, header, payload), 4);
  out.append(header, kRecordHeaderSize);
  out.append(payload);
}

std::optional<DecodedRecord> DecodeRecord(std::string_view data, size_t offset, uint64_t lo,
                                          uint64_t hi, uint32_t key) {
  if (offset > data.size() || data.size() - offset < kRecordHeaderSize) return std::nullopt;
  const char* header = data.data() + offset;
  const bool keyed = std::memcmp(header, kKeyedMagic, sizeof(kKeyedMagic)) == 0;
  if (!keyed && std::memcmp(header, kPlainMagic, sizeof(kPlainMagic)) != 0) return std::nullopt;
  const uint64_t length = GetLittleEndian(header + 4, 4);
  // Subtracting cannot wrap after the size check above, and a length running past the data is
  // refused before the payload is touched.
  if (length > kMaxPayload || data.size() - offset - kRecordHeaderSize < length)
    return std::nullopt;
  if (header[17] != 0 || header[18] != 0 || header[19] != 0) return std::nullopt;
  DecodedRecord record;
  record.position = GetLittleEndian(header + 8, 8);
  if (record.position < lo || record.position >= hi) return std::nullopt;
  record.kind = static_cast<uint8_t>(header[16]);
  record.payload = data.substr(offset + kRecordHeaderSize, length);
  // A plain record is checked from 0 and so reads under any key; a keyed one needs the key it was
  // written with, or a mismatch is all but certain.
  if (Checksum(keyed ? key : 0, header, record.payload) != GetLittleEndian(header + 20, 4)) {
    return std::nullopt;
  }
  record.size = kRecordHeaderSize + length;
  record.keyed = keyed;
  return record;
}

std::optional<DecodedRecord> DecodeNextRecord(std::string_view data, size_t offset,
                                              uint64_t expected, uint64_t hi, uint32_t key) {
  // The raised bound lets `expected` itself through even when hi is not above it: expected 7 with
  // hi 5 searches [7, 8).
  std::optional<DecodedRecord> record =
      DecodeRecord(data, offset, expected, std::max(hi, expected + 1), key);
  // Only a keyed record may skip ahead, and only below the caller's own hi; a plain one must sit
  // exactly at `expected`.
  if (!record || (record->position != expected && !(record->keyed && record->position < hi))) {
    return std::nullopt;
  }
  return record;
}

std::optional<size_t> FindKeyedRecord(std::string_view data, size_t from, uint64_t lo, uint64_t hi,
                                      uint32_t key) {
  const std::string_view magic(kKeyedMagic, sizeof(kKeyedMagic));
  for (size_t at = data.find(magic, from); at != std::string_view::npos;
       at = data.find(magic, at + 1)) {
    // The magic can also occur by chance inside a payload, so a match counts only if a whole
    // record decodes there; otherwise the search resumes one byte later.
    if (std::optional<DecodedRecord> record = DecodeRecord(data, at, lo, hi, key);
        record && record->keyed) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace monitor::spool
