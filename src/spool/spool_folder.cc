/*
 * Keeps the spool folder's bookkeeping: segment names, the identity, the position reservation and
 * the format of `handed`. The identity and the reservation are replaced through a temporary file
 * and a rename, so a reader finds a whole old or new version. `handed` is instead overwritten in
 * place, so its checksum decides whether it counts. OpenHanded decodes what the last process left
 * and returns the open file, for which EncodeHanded makes the next content. A malformed identity
 * or reservation is an error, while a malformed `handed` only loses counts.
 */
#include "spool/spool_folder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "common/file.h"
#include "common/path.h"
#include "common/status_macros.h"
#include "spool/record_format.h"

namespace monitor::spool {
namespace {

constexpr size_t kNameDigits = 20;
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::string_view kIdentityName = "identity";
// Temporary files lie in the same folder as their targets, since a rename is atomic only within
// one file system.
constexpr std::string_view kIdentityTemp = "identity.tmp";
constexpr std::string_view kReservedName = "reserved";
constexpr std::string_view kReservedTemp = "reserved.tmp";
constexpr std::string_view kHandedName = "handed";
constexpr char kHandedMagic[4] = {'M', 'S', 'H', '1'};
// First and last position of 8 bytes each, then the count and the flags of 4 each.
constexpr size_t kHandedEntry = 24;

bool IsIdentity(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Puts `content` in the file `name` of `dir` whole or not at all: written to `temp`, synced,
// renamed into place, the folder synced.
absl::Status ReplaceDurably(const std::string& dir, std::string_view name, std::string_view temp,
                            std::string_view content) {
  // The temporary name is fixed, so two replacements of the same file must not run at once.
  // Syncing before the rename matters: otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  const std::string temp_path = JoinPath(dir, temp);
  {
    ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file, OpenSpoolFile(temp_path, /*create=*/true));
    size_t written = 0;
    // A crash may have left a longer temporary file, whose tail would otherwise follow the new
    // content.
    RETURN_IF_ERROR(file->Truncate(0));
    RETURN_IF_ERROR(file->WriteAt(0, content, written));
    RETURN_IF_ERROR(file->Sync());
  }
  RETURN_IF_ERROR(RenameFile(temp_path, JoinPath(dir, name)));
  return SyncDirectory(dir);
}

// The interrupted counts the file `handed` holds, read as OpenHanded says.
Spans DecodeHanded(std::string_view data) {
  // The smallest valid file has no entries: 4 bytes of magic, 4 of count and 4 of checksum.
  if (data.size() < 12 || std::memcmp(data.data(), kHandedMagic, sizeof(kHandedMagic)) != 0) {
    return {};
  }
  const uint64_t entries = GetLittleEndian(data.data() + 4, 4);
  // Dividing the room, rather than multiplying an unchecked count, keeps a damaged count from
  // leading past the data. With 60 bytes, (60 - 12) / 24 allows 2 entries, and the checksum then
  // starts at 8 + 2 * 24 = 56.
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
    // A range still marked as handed out was held when its process ended, which is one more
    // interruption.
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
  // Take 1..5 with count 1 and 3..8 with count 1: the bounds 1, 3, 6, 9 give the pieces 1..2 with
  // 1, 3..5 with 2 and 6..8 with 1. Since every range's ends are bounds, a range covers a piece
  // wholly or not at all.
  Spans counts;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    uint32_t count = 0;
    for (const Entry& e : read) {
      if (e.first <= bounds[i] && e.last >= bounds[i + 1] - 1) count += e.add;
    }
    if (count == 0) continue;
    // Neighbouring pieces with equal counts become one span: 1..3 and 4..6, both counted once, are
    // kept as 1..6.
    if (!counts.empty() && counts.rbegin()->second.last + 1 == bounds[i] &&
        counts.rbegin()->second.count == count) {
      counts.rbegin()->second.last = bounds[i + 1] - 1;
    } else {
      counts.emplace(bounds[i], Span{bounds[i + 1] - 1, count});
    }
  }
  return counts;
}

}  // namespace

// Twenty digits hold the largest 64-bit position, so no name grows longer and breaks the sort
// order.
std::string SegmentName(uint64_t first) {
  return absl::StrFormat("%0*d%s", kNameDigits, first, kSegmentSuffix);
}

std::optional<uint64_t> ParseSegmentName(std::string_view name) {
  if (name.size() != kNameDigits + kSegmentSuffix.size() ||
      name.substr(kNameDigits) != kSegmentSuffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(0, kNameDigits);
  // Checked before SimpleAtoi, which would also accept a sign or surrounding blanks. It still has
  // to refuse twenty nines, which overflow 64 bits.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t first = 0;
  if (!absl::SimpleAtoi(absl::string_view(digits.data(), digits.size()), &first) || first == 0) {
    return std::nullopt;
  }
  return first;
}

absl::StatusOr<std::map<uint64_t, std::string>> ListSegments(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, ListDirectory(dir));
  std::map<uint64_t, std::string> found;
  for (const std::string& name : names) {
    if (std::optional<uint64_t> first = ParseSegmentName(name)) found.emplace(*first, name);
  }
  return found;
}

absl::StatusOr<std::string> ReadOrMakeIdentity(const std::string& dir, bool may_make) {
  const std::string path = JoinPath(dir, kIdentityName);
  std::error_code error;
  // When the check itself fails, the file is treated as present: reading it then decides, and an
  // unreadable identity is not mistaken for a missing one.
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
  // Each draw gives 32 bits, padded to 8 digits; without the padding a small draw would make the
  // identity shorter than the 32 digits IsIdentity demands.
  for (int i = 0; i < 4; ++i) absl::StrAppend(&identity, absl::Hex(random(), absl::kZeroPad8));
  RETURN_IF_ERROR(ReplaceDurably(dir, kIdentityName, kIdentityTemp, identity + "\n"));
  return identity;
}

absl::StatusOr<uint64_t> ReadReservation(const std::string& dir) {
  const std::string path = JoinPath(dir, kReservedName);
  std::error_code error;
  // Only a file known to be absent means 0; a failed check goes on to ReadFile.
  if (!std::filesystem::exists(PathFromUtf8(path), error) && !error) return 0;
  ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  uint64_t reserved = 0;
  // The line feed marks the number as complete: "65537" without it is refused, since digits might
  // be missing.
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

std::string EncodeHanded(const Spans& handed, const Spans& counts) {
  std::string out(kHandedMagic, sizeof(kHandedMagic));
  // Two ranges handed out and one count make 8 + 3 * 24 + 4 = 84 bytes. With both maps empty the
  // result is still a valid file of 12 bytes.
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
  // The count is written as it stands; flag 1 makes DecodeHanded add the interruption, should this
  // process end before the file is rewritten.
  for (const auto& [first, span] : handed) put(first, span, 1);
  for (const auto& [first, span] : counts) put(first, span, 0);
  const size_t end = out.size() - 4;
  PutLittleEndian(out.data() + end, crc32(0L, reinterpret_cast<const Bytef*>(out.data()), end), 4);
  return out;
}

void RemoveTemporaryFiles(const std::string& dir) {
  // Errors are ignored because the files are usually absent, and ReplaceDurably empties any that
  // stays behind.
  RemoveFile(JoinPath(dir, kIdentityTemp)).IgnoreError();
  RemoveFile(JoinPath(dir, kReservedTemp)).IgnoreError();
}

absl::StatusOr<std::unique_ptr<SpoolFile>> OpenHanded(const std::string& dir, Spans& counts) {
  ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file,
                   OpenSpoolFile(JoinPath(dir, kHandedName), /*create=*/true));
  ASSIGN_OR_RETURN(int64_t size, file->Size());
  // At most 16 MiB are read, whatever the file's size. A new file has size 0 and decodes to no
  // counts.
  std::string data(static_cast<size_t>(std::min<int64_t>(size, 1 << 24)), '\0');
  ASSIGN_OR_RETURN(size_t read, file->ReadAt(0, data.data(), data.size()));
  data.resize(read);
  counts = DecodeHanded(data);
  return file;
}

}  // namespace monitor::spool
