#include "spool/spool.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "common/file.h"
#include "common/path.h"
#include "common/status_macros.h"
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
// The checksum is zlib's CRC-32 (the IEEE polynomial): the server links zlib already, it works
// alike on every platform, and its slicing implementation checks several GB/s, so the check costs
// far less than the sync. CRC-32C's better hardware support would matter only if the check showed
// up next to the sync; it does not (bench/spool_benchmark.cc). The checksum covers the header,
// so zeros or a torn header do not pass.
//
// Payloads are agents' reports, so a payload may hold a whole record with a correct plain CRC-32
// (anyone can compute one). Reading therefore follows the chain: a record is taken only where the
// one before it ends (or where its segment begins), with the position that follows (either
// format), or with a later position (positions skipped by a restart, see `reserved`) when it is
// keyed. Only after bytes that are no record does the reader search for the next record, and
// then it accepts only a keyed one, whose position is at least the one the chain expects and
// below the reservation: without the identity (which never leaves the server and its database)
// a keyed checksum cannot be computed, only guessed, once in 2^32 tries, and the bytes of a
// payload are searched only when damage or a tear lands on its record. A cryptographic MAC would
// close that last chance at a far higher cost per record; the identity enters the CRC as its
// 32-bit state, so a keyed CRC is no stronger than that either. New records are always keyed;
// plain "MSR1" records (written before keying) are read where the chain expects them, so that a
// spool of the earlier format drains; after damage, plain records are lost with the damage.
//
// Records are written only by the sync task, one batch at a time at the end of the newest segment
// (one write, one fdatasync); a batch that fails is cut off again. Positions increase through the
// files; the gaps are those damage found at Open and those a restart skipped (marked done, so
// that no Take spans them).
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
namespace {

constexpr char kPlainMagic[4] = {'M', 'S', 'R', '1'};
constexpr char kKeyedMagic[4] = {'M', 'S', 'R', '2'};
constexpr size_t kHeaderSize = 24;
constexpr size_t kChecksummedHeader = 20;
constexpr uint32_t kMaxPayload = uint32_t{1} << 30;
// Take reads the files in pieces of this size (more for a larger record).
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kNameDigits = 20;
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::string_view kIdentityName = "identity";
constexpr std::string_view kIdentityTemp = "identity.tmp";
constexpr std::string_view kHandedName = "handed";
constexpr std::string_view kReservedName = "reserved";
constexpr std::string_view kReservedTemp = "reserved.tmp";
// Positions reserved at once.
constexpr uint64_t kReservationBlock = 65536;
constexpr char kHandedMagic[4] = {'M', 'S', 'H', '1'};
constexpr size_t kHandedEntry = 24;
// A record interrupted this often is handed out alone.
constexpr uint32_t kAloneFrom = 2;
constexpr uint64_t kNoPosition = std::numeric_limits<uint64_t>::max();

void PutLittleEndian(char* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetLittleEndian(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// The CRC-32 state a keyed record's checksum begins with: that of the identity.
uint32_t KeyOf(std::string_view identity) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(identity.data()), identity.size()));
}

// The checksum of a record, begun from `key` (0 for a plain record).
uint32_t Checksum(uint32_t key, const char* header, std::string_view payload) {
  uLong crc = key;
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header), kChecksummedHeader);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<uint32_t>(crc);
}

size_t EncodedSize(std::string_view payload) { return kHeaderSize + payload.size(); }

// Appends a keyed record to `out`.
void Encode(uint32_t key, uint64_t position, uint8_t kind, std::string_view payload,
            std::string& out) {
  char header[kHeaderSize] = {};
  std::memcpy(header, kKeyedMagic, sizeof(kKeyedMagic));
  PutLittleEndian(header + 4, payload.size(), 4);
  PutLittleEndian(header + 8, position, 8);
  header[16] = static_cast<char>(kind);
  PutLittleEndian(header + 20, Checksum(key, header, payload), 4);
  out.append(header, kHeaderSize);
  out.append(payload);
}

struct Decoded {
  uint64_t position = 0;
  uint8_t kind = 0;
  std::string_view payload;
  size_t size = 0;  // header and payload
  bool keyed = false;
};

// The record at `offset` of `data` when it is whole and verifies (keyed with `key`, or plain),
// with a position in [lo, hi).
std::optional<Decoded> Decode(std::string_view data, size_t offset, uint64_t lo, uint64_t hi,
                              uint32_t key) {
  if (offset > data.size() || data.size() - offset < kHeaderSize) return std::nullopt;
  const char* header = data.data() + offset;
  const bool keyed = std::memcmp(header, kKeyedMagic, sizeof(kKeyedMagic)) == 0;
  if (!keyed && std::memcmp(header, kPlainMagic, sizeof(kPlainMagic)) != 0) return std::nullopt;
  const uint64_t length = GetLittleEndian(header + 4, 4);
  if (length > kMaxPayload || data.size() - offset - kHeaderSize < length) return std::nullopt;
  if (header[17] != 0 || header[18] != 0 || header[19] != 0) return std::nullopt;
  Decoded record;
  record.position = GetLittleEndian(header + 8, 8);
  if (record.position < lo || record.position >= hi) return std::nullopt;
  record.kind = static_cast<uint8_t>(header[16]);
  record.payload = data.substr(offset + kHeaderSize, length);
  if (Checksum(keyed ? key : 0, header, record.payload) != GetLittleEndian(header + 20, 4)) {
    return std::nullopt;
  }
  record.size = kHeaderSize + length;
  record.keyed = keyed;
  return record;
}

// The record at `offset` that continues a chain whose next position is `expected`: one at
// exactly `expected` (keyed or plain), or a keyed one in (expected, hi).
std::optional<Decoded> DecodeNext(std::string_view data, size_t offset, uint64_t expected,
                                  uint64_t hi, uint32_t key) {
  std::optional<Decoded> record = Decode(data, offset, expected, std::max(hi, expected + 1), key);
  if (!record || (record->position != expected && !(record->keyed && record->position < hi))) {
    return std::nullopt;
  }
  return record;
}

// The first offset at or after `from` where a keyed record with a position in [lo, hi)
// verifies: the only records accepted past bytes that are none.
std::optional<size_t> FindKeyed(std::string_view data, size_t from, uint64_t lo, uint64_t hi,
                                uint32_t key) {
  const std::string_view magic(kKeyedMagic, sizeof(kKeyedMagic));
  for (size_t at = data.find(magic, from); at != std::string_view::npos;
       at = data.find(magic, at + 1)) {
    if (std::optional<Decoded> record = Decode(data, at, lo, hi, key); record && record->keyed) {
      return at;
    }
  }
  return std::nullopt;
}

std::string SegmentName(uint64_t first) {
  return absl::StrFormat("%0*d%s", kNameDigits, first, kSegmentSuffix);
}

// The first position of the segment file named `name`; nullopt for any other file.
std::optional<uint64_t> ParseSegmentName(std::string_view name) {
  if (name.size() != kNameDigits + kSegmentSuffix.size() ||
      name.substr(kNameDigits) != kSegmentSuffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(0, kNameDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t first = 0;
  if (!absl::SimpleAtoi(absl::string_view(digits.data(), digits.size()), &first) || first == 0) {
    return std::nullopt;
  }
  return first;
}

bool IsIdentity(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The segment files in `dir`: first position -> file name.
absl::StatusOr<std::map<uint64_t, std::string>> ListSegments(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, ListDirectory(dir));
  std::map<uint64_t, std::string> found;
  for (const std::string& name : names) {
    if (std::optional<uint64_t> first = ParseSegmentName(name)) found.emplace(*first, name);
  }
  return found;
}

// Puts `content` in the file `name` of `dir` whole or not at all: written to `temp`, synced,
// renamed into place, the folder synced.
absl::Status ReplaceDurably(const std::string& dir, std::string_view name, std::string_view temp,
                            std::string_view content) {
  const std::string temp_path = JoinPath(dir, temp);
  {
    ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file, OpenSpoolFile(temp_path, /*create=*/true));
    size_t written = 0;
    RETURN_IF_ERROR(file->Truncate(0));
    RETURN_IF_ERROR(file->WriteAt(0, content, written));
    RETURN_IF_ERROR(file->Sync());
  }
  RETURN_IF_ERROR(RenameFile(temp_path, JoinPath(dir, name)));
  return SyncDirectory(dir);
}

// Reads the spool's identity, or makes it on first use (`may_make`: the folder holds no segment
// file): 128 bits from std::random_device (the system's random source: getrandom or
// /dev/urandom, rand_s on Windows), written whole to a temporary file, synced, then renamed into
// place and the folder synced, so that a crash leaves either no identity or the whole one.
absl::StatusOr<std::string> ReadOrMakeIdentity(const std::string& dir, bool may_make) {
  const std::string path = JoinPath(dir, kIdentityName);
  std::error_code error;
  if (std::filesystem::exists(PathFromUtf8(path), error) || error) {
    // Never replaced: a new identity would make the database forget which records it stored.
    ASSIGN_OR_RETURN(std::string text, ReadFile(path));
    std::string_view identity = text;
    while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r')) {
      identity.remove_suffix(1);
    }
    if (!IsIdentity(identity)) {
      return absl::DataLossError(
          absl::StrCat("spool identity ", path, " is not 32 hexadecimal digits"));
    }
    return std::string(identity);
  }
  if (!may_make) {
    // Records without their identity: a new one would let the database take them for another
    // spool's, and store again what it stored.
    return absl::DataLossError(
        absl::StrCat("spool folder ", dir, " holds segment files but no identity file ", path));
  }

  std::random_device random;
  std::string identity;
  for (int i = 0; i < 4; ++i) absl::StrAppend(&identity, absl::Hex(random(), absl::kZeroPad8));
  RETURN_IF_ERROR(ReplaceDurably(dir, kIdentityName, kIdentityTemp, identity + "\n"));
  return identity;
}

// The reservation (see the top of this file); 0 when the folder has none (a spool of the earlier
// format, or a new one).
absl::StatusOr<uint64_t> ReadReservation(const std::string& dir) {
  const std::string path = JoinPath(dir, kReservedName);
  std::error_code error;
  if (!std::filesystem::exists(PathFromUtf8(path), error) && !error) return 0;
  ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  uint64_t reserved = 0;
  if (text.empty() || text.back() != '\n' ||
      !absl::SimpleAtoi(absl::string_view(text.data(), text.size() - 1), &reserved)) {
    return absl::DataLossError(
        absl::StrCat("spool reservation ", path, " is not a position and a line feed"));
  }
  return reserved;
}

absl::Status WriteReservation(const std::string& dir, uint64_t reserved) {
  return ReplaceDurably(dir, kReservedName, kReservedTemp, absl::StrCat(reserved, "\n"));
}

// The disjoint, non-adjacent ranges [first, last] of positions that are done.
class PositionSet {
 public:
  // Adds [first, last]; returns how many of its positions were not in the set.
  uint64_t Add(uint64_t first, uint64_t last) {
    uint64_t added = last - first + 1;
    // Merge with every range that overlaps or touches [first, last].
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin() && (first == 0 || std::prev(it)->second >= first - 1)) --it;
    while (it != ranges_.end() && (last == kNoPosition || it->first <= last + 1)) {
      const uint64_t overlap_first = std::max(first, it->first);
      const uint64_t overlap_last = std::min(last, it->second);
      if (overlap_first <= overlap_last) added -= overlap_last - overlap_first + 1;
      first = std::min(first, it->first);
      last = std::max(last, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(first, last);
    return added;
  }

  bool Contains(uint64_t position) const { return Covers(position, position); }

  // The first position at or after `position` that is not in the set.
  uint64_t FirstAbsentFrom(uint64_t position) const {
    auto it = ranges_.upper_bound(position);
    if (it == ranges_.begin()) return position;
    --it;
    return it->second >= position ? it->second + 1 : position;
  }

  // Whether every position of [first, last] is in the set.
  bool Covers(uint64_t first, uint64_t last) const {
    auto it = ranges_.upper_bound(first);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= first && it->second >= last;
  }

  // Forgets the positions below `position`.
  void DropBelow(uint64_t position) {
    while (!ranges_.empty() && ranges_.begin()->first < position) {
      auto [first, last] = *ranges_.begin();
      ranges_.erase(ranges_.begin());
      if (last >= position) {
        ranges_.emplace(position, last);
        break;
      }
    }
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

// Disjoint ranges [first, second.last] of positions, each with a count.
struct Span {
  uint64_t last = 0;
  uint32_t count = 0;
};
using Spans = std::map<uint64_t, Span>;

// Removes the positions first..last from `spans`; returns whether any was there.
bool EraseSpans(Spans& spans, uint64_t first, uint64_t last) {
  bool erased = false;
  auto it = spans.upper_bound(first);
  if (it != spans.begin() && std::prev(it)->second.last >= first) --it;
  while (it != spans.end() && it->first <= last) {
    const uint64_t begin = it->first;
    const Span span = it->second;
    it = spans.erase(it);
    erased = true;
    if (begin < first) spans.emplace(begin, Span{first - 1, span.count});
    if (span.last > last) {
      spans.emplace(last + 1, span);
      break;
    }
  }
  return erased;
}

// The count of the span holding `position`; 0 when none does.
uint32_t CountAt(const Spans& spans, uint64_t position) {
  auto it = spans.upper_bound(position);
  if (it == spans.begin()) return 0;
  --it;
  return it->second.last >= position ? it->second.count : 0;
}

// The file `handed`: `handed` (ranges handed out now) and `counts` (interrupted counts).
std::string EncodeHanded(const Spans& handed, const Spans& counts) {
  std::string out(kHandedMagic, sizeof(kHandedMagic));
  out.resize(8 + (handed.size() + counts.size()) * kHandedEntry + 4);
  PutLittleEndian(out.data() + 4, handed.size() + counts.size(), 4);
  char* entry = out.data() + 8;
  const auto put = [&entry](uint64_t first, const Span& span, uint32_t flags) {
    PutLittleEndian(entry, first, 8);
    PutLittleEndian(entry + 8, span.last, 8);
    PutLittleEndian(entry + 16, span.count, 4);
    PutLittleEndian(entry + 20, flags, 4);
    entry += kHandedEntry;
  };
  for (const auto& [first, span] : handed) put(first, span, 1);
  for (const auto& [first, span] : counts) put(first, span, 0);
  const size_t end = out.size() - 4;
  PutLittleEndian(out.data() + end, crc32(0L, reinterpret_cast<const Bytef*>(out.data()), end), 4);
  return out;
}

// The interrupted counts the file `handed` gives to the records of this process: its counts, and
// 1 more for every record its process had handed out. Nothing when the file is not one.
Spans DecodeHanded(std::string_view data) {
  if (data.size() < 12 || std::memcmp(data.data(), kHandedMagic, sizeof(kHandedMagic)) != 0) {
    return {};
  }
  const uint64_t entries = GetLittleEndian(data.data() + 4, 4);
  if (entries > (data.size() - 12) / kHandedEntry) return {};
  const size_t end = 8 + entries * kHandedEntry;
  if (crc32(0L, reinterpret_cast<const Bytef*>(data.data()), end) !=
      GetLittleEndian(data.data() + end, 4)) {
    return {};
  }
  struct Entry {
    uint64_t first, last;
    uint32_t add;
  };
  std::vector<Entry> read;
  std::vector<uint64_t> bounds;
  for (size_t i = 0; i < entries; ++i) {
    const char* entry = data.data() + 8 + i * kHandedEntry;
    Entry e{GetLittleEndian(entry, 8), GetLittleEndian(entry + 8, 8),
            static_cast<uint32_t>(GetLittleEndian(entry + 16, 4))};
    if (GetLittleEndian(entry + 20, 4) & 1) ++e.add;
    if (e.first > e.last || e.last == kNoPosition || e.add == 0) continue;
    read.push_back(e);
    bounds.push_back(e.first);
    bounds.push_back(e.last + 1);
  }
  // Ranges may overlap (a range handed out again carries its count in both lists): each piece
  // between two bounds gets the sum of the ranges over it.
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  Spans counts;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    uint32_t count = 0;
    for (const Entry& e : read) {
      if (e.first <= bounds[i] && e.last >= bounds[i + 1] - 1) count += e.add;
    }
    if (count == 0) continue;
    if (!counts.empty() && counts.rbegin()->second.last + 1 == bounds[i] &&
        counts.rbegin()->second.count == count) {
      counts.rbegin()->second.last = bounds[i + 1] - 1;
    } else {
      counts.emplace(bounds[i], Span{bounds[i + 1] - 1, count});
    }
  }
  return counts;
}

// Where a record lies.
struct Location {
  uint64_t segment = 0;  // the segment's first position
  int64_t offset = 0;
  size_t size = 0;  // header and payload
};

class SegmentSpool final : public Spool {
 public:
  struct Segment {
    std::string path;
    std::shared_ptr<SpoolFile> file;
    // Bytes of whole, synced records (for the newest segment: where the next batch goes).
    int64_t size = 0;
    // Runs of bytes that are no record (offset -> end), skipped by Take.
    std::map<int64_t, int64_t> damaged;
  };

  // Everything Open found; the newest segment is the one appended to.
  struct State {
    std::map<uint64_t, Segment> segments;
    PositionSet done;  // the gaps damage left
    uint64_t next_position = 1;
    uint64_t reserved = 0;  // the reservation read at Open
    uint64_t records = 0;
    int64_t bytes = 0;
    // When the records of each segment were appended (its file's modification time).
    std::map<uint64_t, absl::Time> appended;
    // The interrupted counts, and the file that keeps them.
    Spans interrupted;
    std::unique_ptr<SpoolFile> handed_file;
  };

  SegmentSpool(std::unique_ptr<FolderLock> lock, SpoolOptions options, std::string identity,
               State state)
      : lock_(std::move(lock)),
        options_(std::move(options)),
        dir_(Utf8FromPath(options_.dir)),
        identity_(std::move(identity)),
        key_(KeyOf(identity_)),
        segment_limit_(SegmentLimit(options_)),
        segments_(std::move(state.segments)),
        next_position_(state.next_position),
        synced_next_(state.next_position),
        bytes_(state.bytes),
        waiting_(state.records),
        done_(std::move(state.done)),
        appended_(std::move(state.appended)),
        interrupted_(std::move(state.interrupted)),
        handed_file_(std::move(state.handed_file)) {
    {
      absl::MutexLock lock(&mu_);
      WriteHandedLocked();
    }
    cursor_segment_ = segments_.begin()->first;
    cursor_expected_ = segments_.begin()->first;
    reserved_ = state.reserved;
    sync_thread_ = std::thread([this] { SyncLoop(); });
  }

  ~SegmentSpool() override {
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
      closed_ = true;
    }
    sync_thread_.join();
    // Nothing was written at or past synced_next_ (a failed batch was cut off again): positions
    // run on without a gap at the next Open. Should this fail, the next Open skips to the
    // reservation, which is as safe.
    uint64_t synced_next = 0;
    {
      absl::MutexLock lock(&mu_);
      synced_next = synced_next_;
    }
    if (synced_next < reserved_) WriteReservation(dir_, synced_next).IgnoreError();
  }

  const std::string& identity() const override { return identity_; }

  absl::StatusOr<uint64_t> Append(uint8_t kind, std::string_view payload) override {
    if (payload.size() > kMaxPayload) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "spool record of %d bytes is larger than the most a record holds, %d bytes",
          payload.size(), kMaxPayload));
    }
    Pending pending;
    pending.kind = kind;
    pending.payload = payload;
    const int64_t size = static_cast<int64_t>(EncodedSize(payload));
    absl::MutexLock lock(&mu_);
    if (bytes_ + queued_bytes_ + size > options_.max_bytes) {
      return absl::UnavailableError(absl::StrFormat(
          "spool full: %d bytes held and %d queued, a record of %d more would pass max-bytes %d",
          bytes_, queued_bytes_, size, options_.max_bytes));
    }
    queued_bytes_ += size;
    queue_.push_back(&pending);
    mu_.Await(absl::Condition(&pending.finished));
    if (!pending.status.ok()) return pending.status;
    return pending.position;
  }

  std::vector<Record> Take(size_t max_records, int64_t max_bytes, absl::Duration wait) override {
    std::vector<Recovery::Damage> damaged;
    std::vector<Record> records = TakeNoting(max_records, max_bytes, wait, damaged);
    if (!records.empty()) {
      absl::MutexLock lock(&mu_);
      handed_ranges_.emplace(records.front().position, Span{records.back().position, 0});
      WriteHandedLocked();
    }
    if (options_.damaged_later) {
      for (const Recovery::Damage& damage : damaged) options_.damaged_later(damage);
    }
    return records;
  }

  // Take, adding the damaged runs it read past to `damaged`.
  std::vector<Record> TakeNoting(size_t max_records, int64_t max_bytes, absl::Duration wait,
                                 std::vector<Recovery::Damage>& damaged) {
    const absl::Time deadline = absl::Now() + wait;
    std::vector<Record> records;
    int64_t bytes = 0;  // of the payloads in `records`
    while (records.size() < max_records) {
      Plan plan;
      {
        absl::MutexLock lock(&mu_);
        const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return closed_ || (!reading_ && (!returned_.empty() || UnreadLocked()));
        };
        if (records.empty()) {
          mu_.AwaitWithDeadline(absl::Condition(&ready), deadline);
          if (closed_ || !ready()) return records;
        } else if (closed_ || reading_ || !returned_.empty() || !UnreadLocked()) {
          // The run read so far ends where the next segment has nothing more yet to give.
          return records;
        }
        reading_ = true;
        plan = MakePlanLocked(max_records - records.size());
      }
      absl::StatusOr<std::vector<Read>> reads =
          Execute(plan, max_records - records.size(), max_bytes > 0 ? max_bytes - bytes : 0);
      bool more = false;
      {
        absl::MutexLock lock(&mu_);
        reading_ = false;
        // A failed read is not retried at once: it would fail again.
        if (!reads.ok()) return records;
        more = CommitLocked(plan, *reads, max_records, max_bytes, records, bytes, damaged);
      }
      if (!records.empty() && !more) return records;
    }
    return records;
  }

  void Return(uint64_t first, uint64_t last) override {
    absl::MutexLock lock(&mu_);
    for (auto it = handed_.lower_bound(first); it != handed_.end() && it->first <= last;) {
      returned_.insert(*it);
      it = handed_.erase(it);
    }
    if (EraseSpans(handed_ranges_, first, last)) WriteHandedLocked();
  }

  void Done(uint64_t first, uint64_t last) override {
    {
      absl::MutexLock lock(&mu_);
      handed_.erase(handed_.lower_bound(first), handed_.upper_bound(last));
      returned_.erase(returned_.lower_bound(first), returned_.upper_bound(last));
      const bool was_handed = EraseSpans(handed_ranges_, first, last);
      if (EraseSpans(interrupted_, first, last) || was_handed) WriteHandedLocked();
      // Only positions that are held count: below the oldest segment they are gone, at or past
      // synced_next_ they are not there yet.
      first = std::max(first, segments_.begin()->first);
      last = std::min(last, synced_next_ - 1);
      if (first > last) return;
      waiting_ -= done_.Add(first, last);
      // Forget the appends whose records are all done.
      const uint64_t oldest = OldestWaitingLocked();
      while (appended_.size() > 1 && std::next(appended_.begin())->first <= oldest) {
        appended_.erase(appended_.begin());
      }
    }
    DeleteFinished();
  }

  uint64_t OldestHeld() const override {
    absl::MutexLock lock(&mu_);
    return segments_.begin()->first;
  }

  uint64_t Waiting() const override {
    absl::MutexLock lock(&mu_);
    return waiting_;
  }

  int64_t Bytes() const override {
    absl::MutexLock lock(&mu_);
    return bytes_;
  }

  std::optional<absl::Time> OldestWaitingAppended() const override {
    absl::MutexLock lock(&mu_);
    const uint64_t oldest = OldestWaitingLocked();
    if (oldest >= synced_next_) return std::nullopt;
    auto it = appended_.upper_bound(oldest);
    if (it == appended_.begin()) return std::nullopt;
    return std::prev(it)->second;
  }

  void Close() override {
    absl::MutexLock lock(&mu_);
    closed_ = true;
  }

  // Deletes the segments whose every position is done.
  void DeleteFinished() {
    std::vector<std::pair<uint64_t, std::string>> finished;
    {
      absl::MutexLock lock(&mu_);
      finished = FinishedSegmentsLocked();
    }
    if (!finished.empty()) DeleteSegments(finished);
  }

 private:
  // An Append waiting for its batch: lives on the caller's stack until `finished`.
  struct Pending {
    uint8_t kind = 0;
    std::string_view payload;
    uint64_t position = 0;
    absl::Status status;
    bool finished = false;  // guarded by mu_
  };

  // What one Take reads, chosen under the lock and read without it.
  struct Plan {
    // Records given back by Return, in order of position (when non-empty, the cursor is unused).
    std::vector<std::pair<uint64_t, Location>> returned;
    std::map<uint64_t, std::shared_ptr<SpoolFile>> files;
    // Otherwise the segment at the cursor, from `offset` to `end`.
    uint64_t segment = 0;
    std::shared_ptr<SpoolFile> file;
    int64_t offset = 0;
    int64_t end = 0;
    std::map<int64_t, int64_t> damaged;
    // The positions a record there may carry: [lo, hi).
    uint64_t lo = 0;
    uint64_t hi = 0;
  };

  // One record read (or, with `damaged`, a run of bytes that is none), in file order.
  struct Read {
    Record record;
    Location location;
    // A run that did not verify while reading: [location.offset, location.offset + size); the
    // next record is `record` (position 0 when the run reaches `end`).
    bool damaged = false;
  };

  // The position of the oldest record held and not done (synced_next_ when there is none).
  uint64_t OldestWaitingLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return std::min(synced_next_, done_.FirstAbsentFrom(segments_.begin()->first));
  }

  // Rewrites the file `handed` (see the top of this file): one write, no sync. A failure costs
  // only the counts a death would add, so it is not reported.
  void WriteHandedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (handed_file_ == nullptr) return;
    const std::string data = EncodeHanded(handed_ranges_, interrupted_);
    size_t written = 0;
    handed_file_->WriteAt(0, data, written).IgnoreError();
  }

  static int64_t SegmentLimit(const SpoolOptions& options) {
    // Done records stay in the newest segment until it is closed: a segment of at most an
    // eighth of max_bytes keeps them from filling the spool.
    return std::max<int64_t>(4096, std::min(options.segment_bytes, options.max_bytes / 8));
  }

  // Whether the cursor has records to read.
  bool UnreadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    NormalizeCursorLocked();
    return cursor_offset_ < segments_.at(cursor_segment_).size;
  }

  // Moves the cursor off deleted segments, damaged runs and finished segments.
  void NormalizeCursorLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = segments_.lower_bound(cursor_segment_);
    if (it->first != cursor_segment_) {
      cursor_segment_ = it->first;
      cursor_offset_ = 0;
    }
    while (true) {
      if (auto run = it->second.damaged.find(cursor_offset_); run != it->second.damaged.end()) {
        cursor_offset_ = run->second;
      } else if (cursor_offset_ >= it->second.size && std::next(it) != segments_.end()) {
        ++it;
        cursor_segment_ = it->first;
        cursor_offset_ = 0;
      } else {
        break;
      }
    }
    cursor_expected_ = std::max(cursor_expected_, cursor_segment_);
  }

  Plan MakePlanLocked(size_t max_records) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Plan plan;
    if (!returned_.empty()) {
      uint64_t expected = returned_.begin()->first;
      for (auto it = returned_.begin();
           it != returned_.end() && it->first == expected && plan.returned.size() < max_records;
           ++it, ++expected) {
        plan.returned.push_back(*it);
        plan.files.emplace(it->second.segment, segments_.at(it->second.segment).file);
      }
      return plan;
    }
    auto it = segments_.find(cursor_segment_);
    plan.segment = cursor_segment_;
    plan.file = it->second.file;
    plan.offset = cursor_offset_;
    plan.end = it->second.size;
    plan.damaged.insert(it->second.damaged.lower_bound(cursor_offset_), it->second.damaged.end());
    plan.lo = cursor_expected_;
    plan.hi = std::next(it) == segments_.end() ? synced_next_ : std::next(it)->first;
    return plan;
  }

  // Reads what `plan` names, without the lock: up to `max_records` records, and no more once
  // their payloads hold `max_bytes` (when above 0).
  absl::StatusOr<std::vector<Read>> Execute(const Plan& plan, size_t max_records,
                                            int64_t max_bytes) {
    std::vector<Read> reads;
    if (!plan.returned.empty()) {
      for (const auto& [position, location] : plan.returned) {
        std::string data(location.size, '\0');
        absl::StatusOr<size_t> n =
            plan.files.at(location.segment)->ReadAt(location.offset, data.data(), data.size());
        if (!n.ok()) return n.status();
        std::optional<Decoded> record = Decode(data, 0, position, position + 1, key_);
        if (!record) {
          // It verified when it was first read, and no longer does: it is lost.
          Read lost;
          lost.damaged = true;
          lost.record.position = position;
          lost.location = location;
          reads.push_back(std::move(lost));
          break;
        }
        reads.push_back({Record{position, record->kind, std::string(record->payload)}, location});
      }
      return reads;
    }
    // The bytes [base, base + buffer.size()) of the segment.
    std::string buffer;
    int64_t base = plan.offset;
    const auto fill = [&](int64_t offset, size_t need) -> absl::Status {
      if (offset >= base && offset + static_cast<int64_t>(need) <= base + std::ssize(buffer)) {
        return absl::OkStatus();
      }
      const size_t size = static_cast<size_t>(
          std::min<int64_t>(plan.end - offset, static_cast<int64_t>(std::max(need, kReadChunk))));
      buffer.resize(size);
      absl::StatusOr<size_t> n = plan.file->ReadAt(offset, buffer.data(), size);
      if (!n.ok()) return n.status();
      buffer.resize(*n);
      base = offset;
      return absl::OkStatus();
    };
    uint64_t lo = plan.lo;
    int64_t offset = plan.offset;
    int64_t read_bytes = 0;
    // Done records are read past too; the count bounds the work of one Take.
    while (offset < plan.end && reads.size() < max_records &&
           (max_bytes <= 0 || read_bytes < max_bytes)) {
      if (auto run = plan.damaged.find(offset); run != plan.damaged.end()) {
        offset = run->second;
        continue;
      }
      if (absl::Status s = fill(offset, kHeaderSize); !s.ok()) return s;
      const std::string_view view(buffer);
      const size_t at = static_cast<size_t>(offset - base);
      size_t need = kHeaderSize;
      if (view.size() - at >= kHeaderSize) {
        need += std::min<uint64_t>(GetLittleEndian(view.data() + at + 4, 4), kMaxPayload);
      }
      if (absl::Status s = fill(offset, need); !s.ok()) return s;
      std::optional<Decoded> record =
          DecodeNext(buffer, static_cast<size_t>(offset - base), lo, plan.hi, key_);
      if (!record) {
        // Synced bytes that no longer verify: the run up to the next record that does (or to
        // the end) is skipped, as Open skips damage.
        Read run;
        run.damaged = true;
        run.location = {plan.segment, offset, 0};
        if (absl::Status s = fill(offset, static_cast<size_t>(plan.end - offset)); !s.ok()) {
          return s;
        }
        const size_t from = static_cast<size_t>(offset - base);
        std::optional<size_t> next = FindKeyed(buffer, from + 1, lo, plan.hi, key_);
        const size_t next_at = next ? *next : buffer.size();
        run.location.size = next_at - from;
        if (next) {
          std::optional<Decoded> found = Decode(buffer, next_at, lo, plan.hi, key_);
          run.record.position = found->position;
        }
        reads.push_back(std::move(run));
        offset += static_cast<int64_t>(next_at - from);
        if (!next) break;
        continue;
      }
      reads.push_back({Record{record->position, record->kind, std::string(record->payload)},
                       Location{plan.segment, offset, record->size}});
      read_bytes += static_cast<int64_t>(record->payload.size());
      lo = record->position + 1;
      offset += static_cast<int64_t>(record->size);
    }
    return reads;
  }

  // Whether `record` may join `records` (whose payloads hold `bytes`) under the bounds of a
  // Take, giving it its interrupted count: a first record always may.
  bool JoinsLocked(Record& record, const std::vector<Record>& records, int64_t max_bytes,
                   int64_t bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    record.interrupted = CountAt(interrupted_, record.position);
    if (records.empty()) return true;
    if (record.interrupted >= kAloneFrom || records.back().interrupted >= kAloneFrom) return false;
    return max_bytes <= 0 || bytes + static_cast<int64_t>(record.payload.size()) <= max_bytes;
  }

  // Hands out what was read, adding to `records` (whose payloads hold `bytes`), as far as it is
  // still to be handed out and the bounds of the Take allow: records done meanwhile are passed
  // over before the first one and end the run after it. Returns whether the run may go on with
  // what the cursor reads next. Damaged runs found are added to `damaged`.
  bool CommitLocked(const Plan& plan, std::vector<Read>& reads, size_t max_records,
                    int64_t max_bytes, std::vector<Record>& records, int64_t& bytes,
                    std::vector<Recovery::Damage>& damaged) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!plan.returned.empty()) {
      for (Read& read : reads) {
        const uint64_t position = read.record.position;
        auto it = returned_.find(position);
        if (read.damaged) {
          if (it != returned_.end()) {
            returned_.erase(it);
            waiting_ -= done_.Add(position, position);
            damaged.push_back({SegmentName(read.location.segment), read.location.offset,
                               static_cast<int64_t>(read.location.size)});
          }
          break;
        }
        if (it == returned_.end()) {
          if (records.empty()) continue;
          break;
        }
        if (!records.empty() && position != records.back().position + 1) break;
        if (!JoinsLocked(read.record, records, max_bytes, bytes)) break;
        handed_.insert(*it);
        returned_.erase(it);
        bytes += static_cast<int64_t>(read.record.payload.size());
        records.push_back(std::move(read.record));
      }
      return false;
    }
    // The cursor may have moved only if its segment was deleted meanwhile (every record done).
    if (cursor_segment_ != plan.segment || cursor_offset_ != plan.offset) return false;
    for (Read& read : reads) {
      if (read.damaged) {
        Segment& segment = segments_.at(plan.segment);
        const int64_t end = read.location.offset + static_cast<int64_t>(read.location.size);
        segment.damaged.emplace(read.location.offset, end);
        damaged.push_back({SegmentName(plan.segment), read.location.offset,
                           static_cast<int64_t>(read.location.size)});
        // The positions the run held are lost: done, so that no Take spans them.
        const uint64_t next = read.record.position != 0 ? read.record.position : plan.hi;
        if (next > cursor_expected_) waiting_ -= done_.Add(cursor_expected_, next - 1);
        cursor_offset_ = end;
        cursor_expected_ = std::max(cursor_expected_, next);
        if (!records.empty()) return false;
        continue;
      }
      const uint64_t position = read.record.position;
      if (done_.Contains(position)) {
        if (!records.empty()) return false;
      } else {
        if (!returned_.empty() || records.size() == max_records) return false;
        if (!records.empty() && position != records.back().position + 1) return false;
        if (!JoinsLocked(read.record, records, max_bytes, bytes)) return false;
        handed_.emplace(position, read.location);
        bytes += static_cast<int64_t>(read.record.payload.size());
        records.push_back(std::move(read.record));
      }
      cursor_offset_ = read.location.offset + static_cast<int64_t>(read.location.size);
      cursor_expected_ = position + 1;
    }
    return true;
  }

  // The segments, the newest excepted, whose every position is done.
  std::vector<std::pair<uint64_t, std::string>> FinishedSegmentsLocked()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::vector<std::pair<uint64_t, std::string>> finished;
    for (auto it = segments_.begin(); std::next(it) != segments_.end(); ++it) {
      if (done_.Covers(it->first, std::next(it)->first - 1)) {
        finished.emplace_back(it->first, it->second.path);
      }
    }
    return finished;
  }

  // Deletes the files of finished segments and syncs the folder, then forgets them: OldestHeld
  // moves past a segment only once its deletion is durable, so that no file the database was
  // told is gone comes back after a crash. A file that cannot be deleted stays held, and a later
  // Done tries again.
  void DeleteSegments(const std::vector<std::pair<uint64_t, std::string>>& finished) {
    absl::MutexLock delete_lock(&delete_mu_);
    std::vector<uint64_t> deleted;
    for (const auto& [first, path] : finished) {
      absl::Status status = RemoveFile(path);
      if (status.ok() || absl::IsNotFound(status)) deleted.push_back(first);
    }
    if (deleted.empty() || !SyncDirectory(dir_).ok()) return;
    absl::MutexLock lock(&mu_);
    for (uint64_t first : deleted) {
      auto it = segments_.find(first);
      if (it == segments_.end()) continue;
      bytes_ -= it->second.size;
      segments_.erase(it);
    }
    done_.DropBelow(segments_.begin()->first);
  }

  // The sync task: writes each batch of queued records with one write and one sync.
  void SyncLoop() {
    std::string buffer;
    while (true) {
      std::vector<Pending*> batch;
      uint64_t first = 0;
      uint64_t newest = 0;
      std::shared_ptr<SpoolFile> file;
      int64_t offset = 0;
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(
            +[](SegmentSpool* spool) ABSL_EXCLUSIVE_LOCKS_REQUIRED(spool->mu_) {
              return spool->stopping_ || !spool->queue_.empty();
            },
            this));
        if (queue_.empty()) return;
        batch.swap(queue_);
        first = next_position_;
        next_position_ += batch.size();
        auto it = std::prev(segments_.end());
        newest = it->first;
        file = it->second.file;
        offset = it->second.size;
      }
      int64_t batch_bytes = 0;
      for (Pending* pending : batch)
        batch_bytes += static_cast<int64_t>(EncodedSize(pending->payload));

      absl::Status status;
      if (first + batch.size() > reserved_) {
        // Reserved (and synced) before any record past the reservation is written.
        const uint64_t reserved = first + batch.size() + kReservationBlock;
        status = WriteReservation(dir_, reserved);
        if (status.ok()) reserved_ = reserved;
      }
      if (status.ok() && offset >= segment_limit_) {
        status = StartSegment(first, file);
        offset = 0;
        newest = first;
      }
      if (status.ok()) {
        buffer.clear();
        uint64_t position = first;
        for (Pending* pending : batch)
          Encode(key_, position++, pending->kind, pending->payload, buffer);
        size_t written = 0;
        status = file->WriteAt(offset, buffer, written);
        if (status.ok()) status = file->Sync();
        if (!status.ok()) {
          // Cut what the failed batch left, so that the file ends with its last synced record
          // and the next batch lands there. Should the cut fail too, Take still reads only up to
          // the synced size, and the next batch writes over the rest.
          if (file->Truncate(offset).ok()) file->Sync().IgnoreError();
        }
      }

      absl::MutexLock lock(&mu_);
      queued_bytes_ -= batch_bytes;
      if (status.ok()) {
        segments_.at(newest).size = offset + batch_bytes;
        bytes_ += batch_bytes;
        synced_next_ = first + batch.size();
        waiting_ += batch.size();
        appended_.emplace_hint(appended_.end(), first, absl::Now());
      } else {
        // The positions are given again to the next batch: the files stay without gaps.
        next_position_ = first;
        status = absl::UnavailableError(absl::StrCat(
            absl::IsResourceExhausted(status) ? "spool full: " : "spool write failed: ",
            status.message()));
      }
      uint64_t position = first;
      for (Pending* pending : batch) {
        // A status of its own for each caller: copies of one would share a reference count that
        // the callers' threads and this one drop in Abseil's uninstrumented code.
        pending->status = absl::Status(status.code(), status.message());
        pending->position = position++;
        pending->finished = true;
      }
    }
  }

  // Begins the segment named `first`, made durable in its folder, as the newest. Runs on the
  // sync task.
  absl::Status StartSegment(uint64_t first, std::shared_ptr<SpoolFile>& file) {
    const std::string path = JoinPath(dir_, SegmentName(first));
    absl::StatusOr<std::unique_ptr<SpoolFile>> made = OpenSpoolFile(path, /*create=*/true);
    absl::Status status = made.status();
    // An earlier attempt that failed may have left the file; it holds nothing synced.
    if (status.ok()) status = (*made)->Truncate(0);
    if (status.ok()) status = SyncDirectory(dir_);
    if (!status.ok()) {
      made = nullptr;
      RemoveFile(path).IgnoreError();
      return status;
    }
    file = std::move(*made);
    absl::MutexLock lock(&mu_);
    Segment& segment = segments_[first];
    segment.path = path;
    segment.file = file;
    return absl::OkStatus();
  }

  // Held for the spool's life; declared first, so that it is dropped last.
  const std::unique_ptr<FolderLock> lock_;
  const SpoolOptions options_;
  const std::string dir_;
  const std::string identity_;
  const uint32_t key_;
  const int64_t segment_limit_;

  // Lock order: delete_mu_ before mu_.
  absl::Mutex delete_mu_;
  mutable absl::Mutex mu_;
  // By first position; the last is the newest, appended to by the sync task alone.
  std::map<uint64_t, Segment> segments_ ABSL_GUARDED_BY(mu_);
  std::vector<Pending*> queue_ ABSL_GUARDED_BY(mu_);
  int64_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // The position of the next record the sync task takes.
  uint64_t next_position_ ABSL_GUARDED_BY(mu_);
  // One past the last synced record.
  uint64_t synced_next_ ABSL_GUARDED_BY(mu_);
  int64_t bytes_ ABSL_GUARDED_BY(mu_);
  uint64_t waiting_ ABSL_GUARDED_BY(mu_);
  PositionSet done_ ABSL_GUARDED_BY(mu_);
  // The first position of each synced batch (or segment found at Open) that may hold a record not
  // done, and when it was appended.
  std::map<uint64_t, absl::Time> appended_ ABSL_GUARDED_BY(mu_);
  // The interrupted counts (from Open) and the ranges handed out by Take and not done or given
  // back, as the file `handed` keeps them.
  Spans interrupted_ ABSL_GUARDED_BY(mu_);
  Spans handed_ranges_ ABSL_GUARDED_BY(mu_);
  const std::unique_ptr<SpoolFile> handed_file_ ABSL_GUARDED_BY(mu_);
  // Records handed out and not done; records given back, to be handed out first.
  std::map<uint64_t, Location> handed_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, Location> returned_ ABSL_GUARDED_BY(mu_);
  // Where Take reads next, and the position the record there should carry (at least).
  uint64_t cursor_segment_ ABSL_GUARDED_BY(mu_);
  int64_t cursor_offset_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t cursor_expected_ ABSL_GUARDED_BY(mu_);
  // A Take is reading without the lock; other Takes wait for it.
  bool reading_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Positions from here on were never written (see `reserved`); used by the sync task alone (and
  // the destructor, once the task has ended).
  uint64_t reserved_;
  std::thread sync_thread_;
};

// Reads every segment in order, checks every record along the chain (see the top of this file)
// with the records keyed by `key`, and fills `state` and `recovery`. `reserved`: the reservation,
// 0 when there is none.
absl::Status Recover(const std::string& dir, const std::map<uint64_t, std::string>& found,
                     uint32_t key, uint64_t reserved, SegmentSpool::State& state,
                     Recovery& recovery) {
  // The first position no record has shown yet; positions skipped below it are gaps.
  uint64_t expected = found.empty() ? 1 : found.begin()->first;
  for (auto it = found.begin(); it != found.end(); ++it) {
    const bool newest = std::next(it) == found.end();
    // No record was written at or past the reservation.
    const uint64_t hi = newest ? (reserved > 0 ? reserved : kNoPosition) : std::next(it)->first;
    const std::string path = JoinPath(dir, it->second);
    ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file, OpenSpoolFile(path, /*create=*/false));
    ASSIGN_OR_RETURN(int64_t size, file->Size());
    absl::StatusOr<absl::Time> modified = file->ModifiedTime();
    state.appended.emplace(it->first, modified.ok() ? *modified : absl::Now());
    std::string data(static_cast<size_t>(size), '\0');
    ASSIGN_OR_RETURN(size_t read, file->ReadAt(0, data.data(), data.size()));
    data.resize(read);

    SegmentSpool::Segment segment;
    segment.path = path;
    size_t offset = 0;
    while (offset < data.size()) {
      const uint64_t lo = std::max(expected, it->first);
      if (std::optional<Decoded> record = DecodeNext(data, offset, lo, hi, key)) {
        if (record->position > expected) state.done.Add(expected, record->position - 1);
        expected = record->position + 1;
        ++state.records;
        offset += record->size;
        continue;
      }
      std::optional<size_t> next = FindKeyed(data, offset + 1, lo, hi, key);
      if (!next && newest) {
        // Most likely a write the process did not finish (never synced, so never acknowledged);
        // else damage to synced records, whose positions the reservation keeps from being given
        // again. Cut either way; a keyed record that verifies in what is cut (at a position the
        // chain cannot take) shows that this was no plain tear.
        const size_t cut = data.size() - offset;
        if (FindKeyed(data, offset + 1, 0, kNoPosition, key)) {
          recovery.damaged.push_back(
              {it->second, static_cast<int64_t>(offset), static_cast<int64_t>(cut)});
        } else {
          recovery.torn_segment = it->second;
          recovery.torn_bytes = static_cast<int64_t>(cut);
        }
        RETURN_IF_ERROR(file->Truncate(static_cast<int64_t>(offset)));
        RETURN_IF_ERROR(file->Sync());
        data.resize(offset);
        break;
      }
      const size_t end = next ? *next : data.size();
      segment.damaged.emplace(static_cast<int64_t>(offset), static_cast<int64_t>(end));
      recovery.damaged.push_back(
          {it->second, static_cast<int64_t>(offset), static_cast<int64_t>(end - offset)});
      offset = end;
    }
    segment.size = static_cast<int64_t>(data.size());
    segment.file = std::move(file);
    state.bytes += segment.size;
    state.segments.emplace(it->first, std::move(segment));
  }
  if (state.segments.empty()) {
    // A new spool: its first segment is made now, so that the next position is durable from the
    // start.
    const std::string path = JoinPath(dir, SegmentName(1));
    ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file, OpenSpoolFile(path, /*create=*/true));
    RETURN_IF_ERROR(SyncDirectory(dir));
    SegmentSpool::Segment& segment = state.segments[1];
    segment.path = path;
    segment.file = std::move(file);
  }
  state.next_position = std::max({expected, std::prev(state.segments.end())->first, reserved});
  state.reserved = reserved;
  // Positions below the newest segment's name or the reservation that no record holds (lost to
  // damage, cut, or never used) are gaps too.
  if (state.next_position > expected) state.done.Add(expected, state.next_position - 1);
  recovery.records = state.records;
  recovery.bytes = state.bytes;
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<Spool>> Spool::Open(SpoolOptions options, Recovery* recovery) {
  Recovery ignored;
  Recovery& recovery_found = recovery != nullptr ? *recovery : ignored;
  recovery_found = Recovery();
  const std::string dir = Utf8FromPath(options.dir);
  RETURN_IF_ERROR(MakeDirectories(dir));
  // The lock first: a folder in use by another process is left untouched.
  ASSIGN_OR_RETURN(std::unique_ptr<FolderLock> lock, LockFolder(dir));
  ASSIGN_OR_RETURN(const auto found, ListSegments(dir));
  ASSIGN_OR_RETURN(std::string identity, ReadOrMakeIdentity(dir, /*may_make=*/found.empty()));
  // A temporary file left by a crash before its rename holds nothing that counts.
  RemoveFile(JoinPath(dir, kIdentityTemp)).IgnoreError();
  RemoveFile(JoinPath(dir, kReservedTemp)).IgnoreError();
  ASSIGN_OR_RETURN(const uint64_t reserved, ReadReservation(dir));
  SegmentSpool::State state;
  RETURN_IF_ERROR(Recover(dir, found, KeyOf(identity), reserved, state, recovery_found));
  ASSIGN_OR_RETURN(state.handed_file, OpenSpoolFile(JoinPath(dir, kHandedName), /*create=*/true));
  ASSIGN_OR_RETURN(int64_t handed_size, state.handed_file->Size());
  std::string handed(static_cast<size_t>(std::min<int64_t>(handed_size, 1 << 24)), '\0');
  ASSIGN_OR_RETURN(size_t handed_read, state.handed_file->ReadAt(0, handed.data(), handed.size()));
  handed.resize(handed_read);
  state.interrupted = DecodeHanded(handed);
  auto spool = std::make_unique<SegmentSpool>(std::move(lock), std::move(options),
                                              std::move(identity), std::move(state));
  // Segments whose every record damage took are finished already.
  spool->DeleteFinished();
  return spool;
}

}  // namespace monitor::spool
