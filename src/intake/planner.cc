/*
 * Turns reports into SQL statements and carries them through planning, joining, running, logging
 * and counting. A report goes to the `BuildStatements` overload of its kind, which binds the
 * fields in column order and appends statements that borrow the report's texts. `Plan` does this
 * for a list of tasks and records which index range of one shared statement vector belongs to
 * which task; the later steps work on spans of those ranges. The vector must therefore keep its
 * order and outlive the pointers and joined statements taken from it. Failures gather in `Failed`,
 * which has to be filled before `CountSettled` reads it.
 */
#include "intake/planner.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <source_location>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/message.h"
#include "google/protobuf/unknown_field_set.h"
#include "intake/report_time.h"
#include "intake/write_failure.h"
#include "logging/logger.h"
#include "storage/connection.h"

namespace monitor::intake {

using storage::BoundValues;
using storage::BuildMultiRowStatement;
using storage::Statement;
using storage::Timestamp;

// The writers: the rows of each kind of report.

namespace {

// The rows of each table, in their multi-row form: a report's statement stores its rows in it,
// and the statements of many reports can be joined into one per table. A one-row statement's text
// is its form with one row ("VALUES ($1,$2,...)").
constexpr storage::RowForm kSysInfoRows{
    "INSERT INTO monitor_sys_info (time, sys_no,platform,platform_family,platform_version,os,"
    "hostname,kernel_version,cpu_physical_cnt,cpu_logical_cnt) VALUES %s",
    "($%d,$%d,$%d,$%d,$%d,$%d,$%d,$%d,$%d,$%d)", 10};
// Placeholders are matched to columns by position alone, so the alarm writer must add its values
// in exactly this column order. The last number is the count of placeholders in one group.
constexpr storage::RowForm kAlarmRows{
    "INSERT INTO monitor_alarm (time, sys_no,uuid,status,content) VALUES %s",
    "($%d,$%d,$%d,$%d,$%d)", 5};
// `time`, `sys_no` and `uuid` repeat the values of the alarm's own row, which ties the items to
// it.
constexpr storage::RowForm kAlarmItemRows{
    "INSERT INTO monitor_alarm_log (time, sys_no,uuid,business_no,business_name,uri) VALUES %s",
    "($%d, $%d, $%d, $%d, $%d, $%d)", 6};
constexpr storage::RowForm kBasisRows{
    "INSERT INTO monitor_basis (time, sys_no,cpu_total_percent,connections,load_avg1,load_avg5,"
    "load_avg15) VALUES %s",
    "($%d,$%d,$%d,$%d,$%d,$%d,$%d)", 7};
// Total, free and used follow one another as plain integers, so swapping two of them here or in
// the writer would still run and would store the wrong numbers without an error.
constexpr storage::RowForm kMemoryRows{
    "INSERT INTO monitor_memory (time, sys_no,virtual_total,virtual_free,virtual_used,swap_total,"
    "swap_free,swap_used) VALUES %s",
    "($%d,$%d,$%d,$%d,$%d,$%d,$%d,$%d)", 8};
// The widest of the forms: with 65535 values to a statement, 65535 / 11 leaves room for 5957 whole
// rows.
constexpr storage::RowForm kDiskRows{
    "INSERT INTO monitor_disk (time, sys_no,mountpoint,total,used,read_count,write_count,"
    "read_bytes,write_bytes,read_time,write_time) VALUES %s",
    "($%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d, $%d)", 11};
constexpr storage::RowForm kNetworkRows{
    "INSERT INTO monitor_network (time, sys_no,network_name,bytes_recv,bytes_sent,packets_recv,"
    "packets_sent) VALUES %s",
    "($%d, $%d, $%d, $%d, $%d, $%d, $%d)", 7};

// The text of `form` with one row, made once and kept, as fixed texts are.
template <const storage::RowForm& form>
const std::string& OneRowText() {
  // Each form has a static of its own, because the form is a template argument. It is made on
  // first use, which C++ guards against concurrent callers, and is never deleted, so the returned
  // reference stays valid even while other statics are destroyed at exit.
  static const std::string* const kOneRow = new std::string(
      BuildMultiRowStatement(form.statement_format, form.group_format, 1, form.values_per_row));
  return *kOneRow;
}

// The statement storing `rows` rows of `form`: one-row texts are kept; multi-row texts are built
// for the statement.
template <const storage::RowForm& form>
Statement RowsStatement(size_t rows, BoundValues values, std::source_location where) {
  // Placeholder numbers run on from row to row, so the text depends on the row count: two alarm
  // rows need ($1,...,$5),($6,...,$10). `rows` must be at least 1, because VALUES without a group
  // is not valid SQL; the list writers return before this for an empty list. `InRows` ties the
  // statement to its form, which joining depends on.
  if (rows == 1) return Statement::Fixed(OneRowText<form>(), std::move(values), where).InRows(form);
  return Statement::Built(BuildMultiRowStatement(form.statement_format, form.group_format, rows,
                                                 form.values_per_row),
                          std::move(values), where)
      .InRows(form);
}

// The number of values in one row. Each constant must equal the last number of its row form and
// the count of Add calls per row in its writer: reservations, the limit checks of the list writers
// and `BoundValueCount` all rely on it.
constexpr size_t kSysInfoValues = 10;
constexpr size_t kAlarmValues = 5;
constexpr size_t kAlarmItemValues = 6;
constexpr size_t kBasisValues = 7;
constexpr size_t kMemoryValues = 8;
constexpr size_t kDiskValues = 11;
constexpr size_t kNetworkValues = 7;

}  // namespace

std::vector<std::string> OneRowStatementTexts() {
  return {OneRowText<kSysInfoRows>(), OneRowText<kAlarmRows>(),  OneRowText<kAlarmItemRows>(),
          OneRowText<kBasisRows>(),   OneRowText<kMemoryRows>(), OneRowText<kDiskRows>(),
          OneRowText<kNetworkRows>()};
}

namespace {

// Clears the set of this message alone; messages nested in it keep theirs, which is why list
// reports also go through their entries. The mutable set is asked for only when there is something
// to clear, since asking for it can allocate one.
void DropOwnUnknownFields(google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) {
    reflection->MutableUnknownFields(&message)->Clear();
  }
}

// Goes one level down: the report itself, then each element of the one repeated field it is given.
// A kind that gains another nested message would need that handled as well.
template <typename Message, typename Entries>
void DropUnknownFieldsWithEntries(Message& message, Entries& entries) {
  DropOwnUnknownFields(message);
  for (auto& entry : entries) DropOwnUnknownFields(entry);
}

}  // namespace

namespace {

void DropUnknownFields(service::SystemInfoMonitor& report) { DropOwnUnknownFields(report); }
// The alarm, disk and network kinds hold entries that are messages themselves, so they pass their
// list along.
void DropUnknownFields(service::AlarmInfoMonitor& report) {
  DropUnknownFieldsWithEntries(report, *report.mutable_alarmlist());
}
void DropUnknownFields(service::BasisCurrentMonitor& report) { DropOwnUnknownFields(report); }
void DropUnknownFields(service::MemoryCurrentMonitor& report) { DropOwnUnknownFields(report); }
void DropUnknownFields(service::DiskCurrentMonitor& report) {
  DropUnknownFieldsWithEntries(report, *report.mutable_disklist());
}
void DropUnknownFields(service::NetworkCurrentMonitor& report) {
  DropUnknownFieldsWithEntries(report, *report.mutable_networklist());
}

size_t BoundValueCount(const service::SystemInfoMonitor&) { return kSysInfoValues; }
// One alarm row plus one row per item, so an alarm with 2 items counts 5 + 2 * 6 = 17 values. This
// is arithmetic on the list size and does not look at the limit for one statement.
size_t BoundValueCount(const service::AlarmInfoMonitor& report) {
  return kAlarmValues + report.alarmlist_size() * kAlarmItemValues;
}
size_t BoundValueCount(const service::BasisCurrentMonitor&) { return kBasisValues; }
size_t BoundValueCount(const service::MemoryCurrentMonitor&) { return kMemoryValues; }
// There is no row for the report itself: 2 disks count 22 values and an empty list counts 0,
// matching the writer, which then appends nothing.
size_t BoundValueCount(const service::DiskCurrentMonitor& report) {
  return report.disklist_size() * kDiskValues;
}
size_t BoundValueCount(const service::NetworkCurrentMonitor& report) {
  return report.networklist_size() * kNetworkValues;
}

}  // namespace

// Fills 16 bytes from the random source, overwrites the six bits that mark the version and
// variant, and prints the rest as it came. No identifier is made from a partly filled buffer: any
// result of `RAND_bytes` other than 1 becomes an Unavailable status.
absl::StatusOr<std::string> NewAlarmId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    char reason[256] = "no reason given";
    // The OpenSSL error queue can be empty even after a failure; the default text then stands in
    // the message.
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof(reason));
    }
    return absl::UnavailableError(
        absl::StrCat("cannot make an alarm identifier: the random source failed: ", reason));
  }
  // The mask keeps the low four bits and sets the high four to 0100, so 0xff becomes 0x4f. This
  // byte supplies hex digits 12 and 13, which makes the third group begin with 4.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  // The two top bits become 10, so 0xff turns into 0xbf and 0x00 into 0x80: the fourth group
  // begins with 8, 9, a or b.
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // variant 10
  std::string hex = absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12, which with four dashes gives 36
  // characters.
  return absl::StrCat(hex.substr(0, 8), "-", hex.substr(8, 4), "-", hex.substr(12, 4), "-",
                      hex.substr(16, 4), "-", hex.substr(20));
}

namespace {

// One report gives one row. The Add calls follow the column list of `kSysInfoRows`, from `time` as
// $1 to `cpu_logical_cnt` as $10; a column added there needs its value added at the same position
// here.
void BuildStatements(const service::SystemInfoMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  BoundValues values;
  values.Reserve(kSysInfoValues);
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
  // The location is taken here and passed down, so that a failure is logged from this writer;
  // taken inside `RowsStatement`, it would be the same for each kind.
  out->push_back(
      RowsStatement<kSysInfoRows>(1, std::move(values), std::source_location::current()));
}

void BuildStatements(const service::AlarmInfoMonitor& report, const WriterContext& context,
                     std::vector<Statement>* out) {
  // The identifier comes before anything is appended, so a failure leaves `out` as it was and no
  // item rows without their alarm can arise.
  absl::StatusOr<std::string> id = context.new_alarm_id();
  if (!id.ok()) {
    // Error line: the alarm identifier's error
    logging::Error(id.status());
    return;
  }
  // The alarm's time is the context's clock, unlike the other kinds, which parse the time in the
  // report. It is read once so that the alarm and its items carry the same value.
  Timestamp time = ReportTimeIn(context.clock->Now(), context.zone);

  BoundValues alarm;
  alarm.Reserve(kAlarmValues);
  alarm.AddTimestamp(time);
  alarm.AddText(report.sysno());
  // `id` is a local that ends with this function while the statement lives on, so its text is
  // copied; the report's texts can be borrowed because the report outlives the statement.
  alarm.AddTextCopy(*id);
  alarm.AddInt64(report.status());
  alarm.AddText(report.alarminfo());
  out->push_back(RowsStatement<kAlarmRows>(1, std::move(alarm), std::source_location::current()));

  size_t rows = report.alarmlist_size();
  if (rows == 0) return;
  // Checked before the values are gathered: 10922 items bind 65532 values and pass, 10923 bind
  // 65538 and do not. The alarm row was appended above and stays, so only the items are lost.
  if (absl::Status too_many = storage::CheckBoundValueCount(rows * kAlarmItemValues);
      !too_many.ok()) {
    // The refusal takes the place of the statement in the plan, so it is reported with the report
    // like any other failed statement.
    out->push_back(Statement::Refused(std::move(too_many)));
    return;
  }
  BoundValues items;
  items.Reserve(rows * kAlarmItemValues);
  for (const service::AlarmInfoItemMonitor& item : report.alarmlist()) {
    items.AddTimestamp(time);
    items.AddText(report.sysno());
    items.AddTextCopy(*id);
    items.AddText(item.businessno());
    items.AddText(item.businessname());
    items.AddText(item.uri());
  }
  out->push_back(
      RowsStatement<kAlarmItemRows>(rows, std::move(items), std::source_location::current()));
}

void BuildStatements(const service::BasisCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  BoundValues values;
  values.Reserve(kBasisValues);
  // A time that cannot be parsed does not stop the report: the row is stored with the zero
  // instant, 0001-01-01T00:00:00Z.
  values.AddTimestamp(ParseReportTime(report.time()));
  values.AddText(report.sysno());
  values.AddDouble(report.cputotalpercent());
  values.AddInt64(report.connections());
  values.AddDouble(report.loadavg1());
  values.AddDouble(report.loadavg5());
  values.AddDouble(report.loadavg15());
  out->push_back(RowsStatement<kBasisRows>(1, std::move(values), std::source_location::current()));
}

void BuildStatements(const service::MemoryCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  BoundValues values;
  values.Reserve(kMemoryValues);
  values.AddTimestamp(ParseReportTime(report.time()));
  values.AddText(report.sysno());
  // These are unsigned 64-bit fields going into signed columns. A value of 2^63 or more cannot be
  // bound, and the whole statement then fails instead of storing a wrapped number.
  values.AddUint64(report.virtualtotalmemory());
  values.AddUint64(report.virtualfreememory());
  values.AddUint64(report.virtualusedmemory());
  values.AddUint64(report.swaptotalmemory());
  values.AddUint64(report.swapfreememory());
  values.AddUint64(report.swapusedmemory());
  out->push_back(RowsStatement<kMemoryRows>(1, std::move(values), std::source_location::current()));
}

void BuildStatements(const service::DiskCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  size_t rows = report.disklist_size();
  if (rows == 0) return;
  // 5957 disks bind 65527 values and pass; 5958 bind 65538 and are refused as a whole, with no
  // part of the list stored.
  if (absl::Status too_many = storage::CheckBoundValueCount(rows * kDiskValues); !too_many.ok()) {
    out->push_back(Statement::Refused(std::move(too_many)));
    return;
  }
  // Parsed once, outside the loop, since each row of the report has the same time.
  Timestamp time = ParseReportTime(report.time());
  BoundValues values;
  values.Reserve(rows * kDiskValues);
  for (const service::MonitorCurrentDiskInfo& disk : report.disklist()) {
    values.AddTimestamp(time);
    values.AddText(report.sysno());
    values.AddText(disk.mountpoint());
    values.AddUint64(disk.total());
    values.AddUint64(disk.used());
    values.AddDouble(disk.readcount());
    values.AddDouble(disk.writecount());
    values.AddDouble(disk.readbytes());
    values.AddDouble(disk.writebytes());
    values.AddUint64(disk.readtime());
    values.AddUint64(disk.writetime());
  }
  out->push_back(
      RowsStatement<kDiskRows>(rows, std::move(values), std::source_location::current()));
}

void BuildStatements(const service::NetworkCurrentMonitor& report, const WriterContext&,
                     std::vector<Statement>* out) {
  size_t rows = report.networklist_size();
  if (rows == 0) return;
  // The limit falls between 9362 interfaces, 65534 values, and 9363, 65541 values.
  if (absl::Status too_many = storage::CheckBoundValueCount(rows * kNetworkValues);
      !too_many.ok()) {
    out->push_back(Statement::Refused(std::move(too_many)));
    return;
  }
  Timestamp time = ParseReportTime(report.time());
  BoundValues values;
  values.Reserve(rows * kNetworkValues);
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
      RowsStatement<kNetworkRows>(rows, std::move(values), std::source_location::current()));
}

}  // namespace

// `std::visit` hands the held message to the overload of its type, so a kind added to `Report`
// needs one of its own here.
void DropUnknownFields(Report& report) {
  std::visit([](auto& message) { DropUnknownFields(message); }, report);
}

// A kind without its own overload would still compile: its message would convert to a `Report` and
// call this function again without end. The same holds for `BuildStatements` below.
size_t BoundValueCount(const Report& report) {
  return std::visit([](const auto& message) { return BoundValueCount(message); }, report);
}

void BuildStatements(const Report& report, const WriterContext& context,
                     std::vector<Statement>* out) {
  std::visit([&](const auto& message) { BuildStatements(message, context, out); }, report);
}

// Planning and writing batches.

WriteTask::WriteTask(Report report)
    : report_(std::move(report)),
      bytes_(static_cast<int64_t>(MessageOf(report_).SpaceUsedLong() + sizeof(WriteTask) -
                                  sizeof(Report))) {}

absl::Status FromException(const std::exception& error) {
  return absl::ResourceExhaustedError(absl::StrCat("cannot write the report: ", error.what()));
}

// Plans the tasks one after another into one vector. For a basis report, an alarm with items and
// an empty disk list the ranges are [0,1), [1,3) and [3,3). An exception in one writer costs that
// task only; the loop goes on.
Planned Plan(const std::vector<std::unique_ptr<WriteTask>>& tasks, const WriterContext& context,
             Failed& failed) {
  Planned planned;
  // Room is taken up front because the `push_back` at the end of the loop is outside the `try`: it
  // must not run out of memory halfway through the batch.
  planned.reports.reserve(tasks.size());
  for (const std::unique_ptr<WriteTask>& task : tasks) {
    const size_t before = planned.statements.size();
    try {
      BuildStatements(task->report(), context, &planned.statements);
    } catch (const std::exception& error) {
      // What was planned of it is dropped: the report is logged instead.
      planned.statements.erase(planned.statements.begin() + before, planned.statements.end());
      LogWriteFailure(FromException(error), MessageOf(task->report()),
                      std::source_location::current());
      // `insert` and not `Note`: nothing was sent, so the outcome is known and the task does not
      // belong in `unknown`.
      failed.insert(task.get());
    }
    // Also reached after a failure, when `before` equals the size again: the range is empty and
    // `reports` stays parallel to `tasks`.
    planned.reports.push_back({task.get(), before, planned.statements.size()});
  }
  return planned;
}

std::vector<const Statement*> StatementsOf(const Planned& planned,
                                           absl::Span<const Planned::Range> reports) {
  std::vector<const Statement*> statements;
  for (const Planned::Range& report : reports) {
    // The pointers lead into `planned.statements`, so adding to or destroying that vector
    // invalidates them.
    for (size_t i = report.begin; i < report.end; ++i) statements.push_back(&planned.statements[i]);
  }
  return statements;
}

bool Joinable(const Planned& planned, absl::Span<const Planned::Range> reports) {
  for (const Planned::Range& report : reports) {
    for (size_t i = report.begin; i < report.end; ++i) {
      const Statement& statement = planned.statements[i];
      // One statement that has no row form, or is already known to be refused, rules out the whole
      // span. A span without statements is joinable.
      if (statement.row_form() == nullptr || !storage::RefusalBeforeSending(statement).ok()) {
        return false;
      }
    }
  }
  return true;
}

std::vector<Statement> Join(const Planned& planned, absl::Span<const Planned::Range> reports) {
  return storage::JoinRows(StatementsOf(planned, reports));
}

// Keeps `unknown` a subset of `logged`. A task with several failed statements is held once, and
// one unknown outcome among them is enough to mark it.
void Failed::Note(const WriteTask* task, const absl::Status& error) {
  logged.insert(task);
  if (storage::IsOutcomeUnknown(error)) unknown.insert(task);
}

void LogAll(const absl::Status& error, const Planned& planned,
            absl::Span<const Planned::Range> reports, Failed& failed) {
  for (const Planned::Range& report : reports) {
    // Done per report and not per statement, so a report with an empty range counts as failed too,
    // though no line is logged for it.
    failed.Note(report.task, error);
    for (size_t i = report.begin; i < report.end; ++i) {
      LogWriteFailure(error, MessageOf(report.task->report()), planned.statements[i].where());
    }
  }
}

void LogFailed(const Planned& planned, absl::Span<const Planned::Range> reports,
               absl::Span<const absl::Status> results, Failed& failed) {
  // `results` is indexed from 0 while `i` starts wherever the span begins in the plan: for a part
  // whose first statement is number 5, `results[0]` belongs to `statements[5]`. `k` advances in
  // the loop header so that skipping a success keeps the two in step.
  size_t k = 0;
  for (const Planned::Range& report : reports) {
    for (size_t i = report.begin; i < report.end; ++i, ++k) {
      if (results[k].ok()) continue;
      LogWriteFailure(results[k], MessageOf(report.task->report()), planned.statements[i].where());
      failed.Note(report.task, results[k]);
    }
  }
}

void CountSettled(const metrics::ServerMetrics& metrics, absl::Span<const Planned::Range> reports,
                  const Failed& failed) {
  const metrics::IntakeInstruments& intake = metrics.intake();
  // Read once, so that the reports of a batch are measured to the same moment.
  const auto now = std::chrono::steady_clock::now();
  intake.batch_reports.Observe(static_cast<double>(reports.size()));
  for (const Planned::Range& report : reports) {
    // The instruments are looked up by the position of the kind in the `Report` variant, so
    // reordering its alternatives must be matched in the metrics.
    const metrics::ReportInstruments& kind = metrics.report(report.task->report().index());
    if (failed.contains(report.task)) {
      kind.write_failures.Increment();
      // Counted in addition to the failure above, so the unknown writes are part of the failures.
      if (failed.unknown.contains(report.task)) kind.writes_unknown.Increment();
      continue;
    }
    kind.written.Increment();
    // `kUnknownTime` is the smallest time point; subtracting it from now would overflow the
    // clock's integer.
    if (report.task->accepted_at != WriteTask::kUnknownTime) {
      intake.commit_seconds.Observe(
          std::chrono::duration<double>(now - report.task->accepted_at).count());
    }
  }
}

// The vector is used as a stack. The part handed out is kept in `last_`, because `Refused` needs
// it after it has left the stack.
std::optional<absl::Span<const Planned::Range>> HalvingParts::Next() {
  if (parts_.empty()) return std::nullopt;
  last_ = parts_.back();
  parts_.pop_back();
  return last_;
}

// The second half goes on first so that the first comes off next: 5 refused reports split into the
// first 2, then the other 3, which keeps the batch in order. Call it only for a part of more than
// one report, as half of 1 is 0 and the same report would come back again.
void HalvingParts::Refused() {
  const size_t half = last_.size() / 2;
  parts_.push_back(last_.subspan(half));
  parts_.push_back(last_.subspan(0, half));
}

void RunEach(storage::StatementRunner& runner, const Planned& planned,
             absl::Span<const Planned::Range> reports, Failed& failed) {
  std::vector<const Statement*> statements = StatementsOf(planned, reports);
  if (statements.empty()) return;
  // The statuses start as OK, so after an exception an OK entry may mean either success or not
  // reached.
  std::vector<absl::Status> results(statements.size());
  try {
    runner.ExecuteBatch(statements, absl::MakeSpan(results));
  } catch (const std::exception& error) {
    // Whether any of them ran is unknown; none is sent again.
    for (absl::Status& result : results) {
      // Errors already filled in are more exact and are kept; just the OK entries become unknown,
      // which also puts their reports in `failed.unknown`.
      if (result.ok()) result = storage::OutcomeUnknown(FromException(error));
    }
  }
  LogFailed(planned, reports, results, failed);
}

}  // namespace monitor::intake
