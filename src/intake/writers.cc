/*
 * Turns monitoring reports into parameterised INSERT statements and tells in advance how many
 * values they bind. The report's type selects the overload and so the table. Kinds with a fixed
 * column count use a ready SQL text, while lists of disks, networks and alarm items become one
 * multi-row INSERT after a check of their total value count. The alarm overload stands apart: it
 * takes its time and identifier from the context instead of the report, and that identifier ties
 * its two statements together.
 */
#include "intake/writers.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "intake/report_time.h"
#include "logging/logger.h"

namespace monitor::intake {

using storage::BoundValues;
using storage::BuildMultiRowStatement;
using storage::Statement;
using storage::Timestamp;

namespace {

// Placeholders bind by position, so the column list, the $ numbers, the matching count constant
// and the order of the Add calls in the overload must change together. Swapping two text columns
// in just one of these places would store wrong data without an error.
constexpr char kInsertSysInfo[] =
    "INSERT INTO monitor_sys_info (time, sys_no,platform,platform_family,platform_version,os,"
    "hostname,kernel_version,cpu_physical_cnt,cpu_logical_cnt) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)";
constexpr char kInsertAlarm[] =
    "INSERT INTO monitor_alarm (time, sys_no,uuid,status,content) VALUES ($1,$2,$3,$4,$5)";
// A template, not finished SQL: %s marks where the row groups go, and each %d in the group below
// takes a parameter number. Two items bind 12 values, so the second group has to start at $7.
constexpr char kInsertAlarmItems[] =
    "INSERT INTO monitor_alarm_log (time, sys_no,uuid,business_no,business_name,uri) VALUES %s";
constexpr char kAlarmItemGroup[] = "($%d, $%d, $%d, $%d, $%d, $%d)";
constexpr char kInsertBasis[] =
    "INSERT INTO monitor_basis (time, sys_no,cpu_total_percent,connections,load_avg1,load_avg5,"
    "load_avg15) VALUES ($1,$2,$3,$4,$5,$6,$7)";
constexpr char kInsertMemory[] =
    "INSERT INTO monitor_memory (time, sys_no,virtual_total,virtual_free,virtual_used,swap_total,"
    "swap_free,swap_used) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)";
constexpr char kInsertDisks[] =
    "INSERT INTO monitor_disk (time, sys_no,mountpoint,total,used,read_count,write_count,"
    "read_bytes,write_bytes,read_time,write_time) VALUES %s";
constexpr char kDiskGroup[] = "($%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d)";
constexpr char kInsertNetworks[] =
    "INSERT INTO monitor_network (time, sys_no,network_name,bytes_recv,bytes_sent,packets_recv,"
    "packets_sent) VALUES %s";
constexpr char kNetworkGroup[] = "($%d, $%d, $%d, $%d, $%d, $%d, $%d)";

// Columns per row. These size the value buffers, number the multi-row placeholders and feed
// BoundValueCount, so a wrong figure here breaks more than a capacity hint.
constexpr size_t kSysInfoValues = 10;
constexpr size_t kAlarmValues = 5;
constexpr size_t kAlarmItemValues = 6;
constexpr size_t kBasisValues = 7;
constexpr size_t kMemoryValues = 8;
constexpr size_t kDiskValues = 11;
constexpr size_t kNetworkValues = 7;

}  // namespace

size_t BoundValueCount(const service::SystemInfoMonitor&) { return kSysInfoValues; }
size_t BoundValueCount(const service::AlarmInfoMonitor& report) {
  // The alarm row plus its item rows: an alarm with 2 items gives 5 + 2 * 6 = 17, and one without
  // items gives 5.
  return kAlarmValues + report.alarmlist_size() * kAlarmItemValues;
}
size_t BoundValueCount(const service::BasisCurrentMonitor&) { return kBasisValues; }
size_t BoundValueCount(const service::MemoryCurrentMonitor&) { return kMemoryValues; }
size_t BoundValueCount(const service::DiskCurrentMonitor& report) {
  // An empty list counts as 0, in step with BuildStatements, which adds no statement for it.
  return report.disklist_size() * kDiskValues;
}
size_t BoundValueCount(const service::NetworkCurrentMonitor& report) {
  return report.networklist_size() * kNetworkValues;
}

absl::StatusOr<std::string> NewAlarmId() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; with any other result the buffer must not be used as an
  // identifier.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // OpenSSL's error queue may be empty even after a failure, and this default text then stands
    // in the message.
    char reason[256] = "no reason given";
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof(reason));
    }
    return absl::UnavailableError(
        absl::StrCat("cannot make an alarm identifier: the random source failed: ", reason));
  }
  // Each mask clears the fixed bits and keeps the random ones: 0xab in byte 6 becomes 0x4b, and
  // 0xff in byte 8 becomes 0xbf. That leaves 122 random bits.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // variant 10
  std::string hex = absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  // The 32 hex digits are cut 8-4-4-4-12, and four hyphens bring the length to 36. Byte 6 is hex
  // digits 12 and 13, so the version digit opens the third group.
  return absl::StrCat(hex.substr(0, 8), "-", hex.substr(8, 4), "-", hex.substr(12, 4), "-",
                      hex.substr(16, 4), "-", hex.substr(20));
}

void BuildStatements(const service::SystemInfoMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  BoundValues values;
  values.Reserve(kSysInfoValues);
  // The time is the one the sender put in the report, not the time of arrival.
  values.AddTimestamp(ParseReportTime(report.time()));
  values.AddText(report.sysno());
  values.AddText(report.platform());
  values.AddText(report.platformfamily());
  values.AddText(report.platformversion());
  values.AddText(report.os());
  values.AddText(report.hostname());
  values.AddText(report.kernelversion());
  values.AddInt64(report.cpuphysicalcnt());
  values.AddInt64(report.cpulogicalcnt());
  out->push_back(Statement::Fixed(kInsertSysInfo, std::move(values)));
}

void BuildStatements(const service::AlarmInfoMonitor& report, const WriterContext& context,
                     std::vector<Statement>* out) {
  // The identifier comes first, so a failure leaves `out` exactly as it was, with no alarm row
  // lacking its items.
  absl::StatusOr<std::string> id = context.new_alarm_id();
  if (!id.ok()) {
    logging::Error(id.status());
    return;
  }
  // Taken once, so the alarm row and its item rows carry an identical time even if the clock moves
  // on meanwhile.
  Timestamp time = ReportTimeIn(context.clock->Now(), context.zone);

  BoundValues alarm;
  alarm.Reserve(kAlarmValues);
  alarm.AddTimestamp(time);
  alarm.AddText(report.sysno());
  // The identifier is a local string that ends with this function, so it has to be copied; the
  // report's own texts can be borrowed because the report outlives the statements.
  alarm.AddTextCopy(*id);
  alarm.AddInt64(report.status());
  alarm.AddText(report.alarminfo());
  out->push_back(Statement::Fixed(kInsertAlarm, std::move(alarm)));

  size_t rows = report.alarmlist_size();
  // The alarm row is already in `out`, so an alarm without items is still stored, as a single
  // statement.
  if (rows == 0) return;
  // Too many items cost only the item rows: the alarm statement stays, and a refused statement
  // carrying the error takes the place of the second INSERT.
  if (absl::Status too_many = storage::CheckBoundValueCount(rows * kAlarmItemValues);
      !too_many.ok()) {
    out->push_back(Statement::Refused(std::move(too_many)));
    return;
  }
  BoundValues items;
  items.Reserve(rows * kAlarmItemValues);
  for (const service::AlarmInfoItemMonitor& item : report.alarmlist()) {
    items.AddTimestamp(time);
    // The report's number, the time and the identifier repeat in every item row, so a row can be
    // matched to its alarm without relying on insertion order.
    items.AddText(report.sysno());
    items.AddTextCopy(*id);
    items.AddText(item.businessno());
    items.AddText(item.businessname());
    items.AddText(item.uri());
  }
  out->push_back(Statement::Built(
      BuildMultiRowStatement(kInsertAlarmItems, kAlarmItemGroup, rows, kAlarmItemValues),
      std::move(items)));
}

void BuildStatements(const service::BasisCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  BoundValues values;
  values.Reserve(kBasisValues);
  // Basis reports use their own time too; the context goes unused here.
  values.AddTimestamp(ParseReportTime(report.time()));
  values.AddText(report.sysno());
  values.AddDouble(report.cputotalpercent());
  values.AddInt64(report.connections());
  values.AddDouble(report.loadavg1());
  values.AddDouble(report.loadavg5());
  values.AddDouble(report.loadavg15());
  out->push_back(Statement::Fixed(kInsertBasis, std::move(values)));
}

void BuildStatements(const service::MemoryCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  BoundValues values;
  values.Reserve(kMemoryValues);
  values.AddTimestamp(ParseReportTime(report.time()));
  values.AddText(report.sysno());
  // PostgreSQL has no unsigned 64-bit integer type. A plain cast to int64_t would turn values from
  // 2^63 upwards negative, so these fields go through AddUint64.
  values.AddUint64(report.virtualtotalmemory());
  values.AddUint64(report.virtualfreememory());
  values.AddUint64(report.virtualusedmemory());
  values.AddUint64(report.swaptotalmemory());
  values.AddUint64(report.swapfreememory());
  values.AddUint64(report.swapusedmemory());
  out->push_back(Statement::Fixed(kInsertMemory, std::move(values)));
}

void BuildStatements(const service::DiskCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  size_t rows = report.disklist_size();
  // An INSERT with no row groups after VALUES is invalid SQL, so an empty list must leave before
  // the text is built.
  if (rows == 0) return;
  // Checked before any value is added, so an oversized report costs no large buffer. It is refused
  // whole, not split: none of its disks is stored.
  if (absl::Status too_many = storage::CheckBoundValueCount(rows * kDiskValues); !too_many.ok()) {
    out->push_back(Statement::Refused(std::move(too_many)));
    return;
  }
  // Parsed once for the report, so its disks share one time and can be read back as one sample.
  Timestamp time = ParseReportTime(report.time());
  BoundValues values;
  values.Reserve(rows * kDiskValues);
  for (const service::MonitorCurrentDiskInfo& disk : report.disklist()) {
    values.AddTimestamp(time);
    values.AddText(report.sysno());
    values.AddText(disk.mountpoint());
    values.AddUint64(disk.total());
    values.AddUint64(disk.used());
    // The counts and byte totals are added as doubles while the times below are unsigned integers;
    // the Add call has to suit the field's type.
    values.AddDouble(disk.readcount());
    values.AddDouble(disk.writecount());
    values.AddDouble(disk.readbytes());
    values.AddDouble(disk.writebytes());
    values.AddUint64(disk.readtime());
    values.AddUint64(disk.writetime());
  }
  // Rows and values must agree with the loop above: 3 disks add 33 values, for placeholders $1 to
  // $33, and the second row begins at $12.
  out->push_back(Statement::Built(
      BuildMultiRowStatement(kInsertDisks, kDiskGroup, rows, kDiskValues), std::move(values)));
}

void BuildStatements(const service::NetworkCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  size_t rows = report.networklist_size();
  if (rows == 0) return;
  // The same all-or-nothing rule as for disks: a refused statement keeps the failure visible to
  // whoever runs the statements, where an early return alone would lose it.
  if (absl::Status too_many = storage::CheckBoundValueCount(rows * kNetworkValues);
      !too_many.ok()) {
    out->push_back(Statement::Refused(std::move(too_many)));
    return;
  }
  Timestamp time = ParseReportTime(report.time());
  BoundValues values;
  values.Reserve(rows * kNetworkValues);
  // Values are laid out row after row, seven per interface, so the second interface's time is the
  // eighth value and binds to $8.
  for (const service::MonitorCurrentNetworkInfo& network : report.networklist()) {
    values.AddTimestamp(time);
    values.AddText(report.sysno());
    values.AddText(network.name());
    values.AddDouble(network.netbytesrecv());
    values.AddDouble(network.netbytessent());
    values.AddDouble(network.netpacketsrecv());
    values.AddDouble(network.netpacketssent());
  }
  out->push_back(
      Statement::Built(BuildMultiRowStatement(kInsertNetworks, kNetworkGroup, rows, kNetworkValues),
                       std::move(values)));
}

}  // namespace monitor::intake
