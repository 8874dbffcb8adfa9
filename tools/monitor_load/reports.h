#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "google/protobuf/message.h"

namespace monitor::load {

// The six kinds of reports, in the order of the service's methods (intake::Report's, checked where
// they are named).
enum class Kind { kSystem, kAlarm, kBasis, kMemory, kDisk, kNetwork };
inline constexpr Kind kAllKinds[] = {Kind::kSystem, Kind::kAlarm, Kind::kBasis,
                                     Kind::kMemory, Kind::kDisk,  Kind::kNetwork};

// The start of the sys_no of every report of one run: "<name>-<process id>-<Unix seconds>-",
// as "load-4242-1767225600-", so that runs at the same time or one after another never share one.
std::string RunPrefix(std::string_view name);

// "system", "alarm", "basis", "memory", "disk" or "network".
std::string_view KindName(Kind kind);
std::optional<Kind> ParseKind(std::string_view name);

// "/service.MonitorService/Add..." for the kind.
const std::string& MethodPath(Kind kind);

// An empty report message of the kind.
std::unique_ptr<google::protobuf::Message> NewReport(Kind kind);

// Reads a report of `kind` from the JSON form the server logs (or any JSON the protobuf JSON
// reader takes for the message, with the schema's field names).
absl::StatusOr<std::unique_ptr<google::protobuf::Message>> ReportFromJson(Kind kind,
                                                                          std::string_view json);

// The tables a report of the kind writes to, and how many rows it puts in each.
struct TableRows {
  std::string table;
  int64_t rows;
};
std::vector<TableRows> RowsOf(const google::protobuf::Message& report, Kind kind);

// Builds realistic reports for load runs: hosts numbered 0..hosts-1 under a run prefix, disks
// and interfaces lists of sizes drawn around the given means. Not thread-safe.
class ReportFactory {
 public:
  ReportFactory(std::string sys_no_prefix, int hosts, int disks, int interfaces, uint32_t seed = 1);

  std::unique_ptr<google::protobuf::Message> Make(Kind kind);
  const std::string& sys_no_prefix() const { return prefix_; }

 private:
  std::string NextSysNo();

  std::string prefix_;
  int hosts_;
  int disks_;
  int interfaces_;
  std::mt19937_64 random_;
  std::string time_;
};

// The current local time as RFC 3339 text with its offset, e.g. 2026-12-16T21:12:27.123+08:00.
std::string Rfc3339Now();

}  // namespace monitor::load
