#include "tools/monitor_load/reports.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <ctime>
#include <iterator>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "api/service.pb.h"
#include "google/protobuf/util/json_util.h"
#include "intake/report_intake.h"

namespace monitor::load {

std::string RunPrefix(std::string_view name) {
#ifdef _WIN32
  const int process = _getpid();
#else
  const int process = getpid();
#endif
  return absl::StrFormat("%s-%d-%d-", name, process, absl::ToUnixSeconds(absl::Now()));
}

// The switch has no default, so compilers can warn when a new enumerator is left out. The return
// after it covers values outside the enumeration.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kSystem:
      return "system";
    case Kind::kAlarm:
      return "alarm";
    case Kind::kBasis:
      return "basis";
    case Kind::kMemory:
      return "memory";
    case Kind::kDisk:
      return "disk";
    case Kind::kNetwork:
      return "network";
  }
  return "";
}

// Searches by comparing with KindName, so the two directions cannot drift apart. The match is
// exact and case-sensitive; an unknown or empty name gives nullopt.
std::optional<Kind> ParseKind(std::string_view name) {
  for (Kind kind : kAllKinds) {
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

// The kinds are the server's, in its order: the methods' paths and the messages are derived from
// its list.
static_assert(std::size(kAllKinds) == intake::kReportKinds);
static_assert([] {
  for (size_t i = 0; i < std::size(kAllKinds); ++i) {
    if (static_cast<size_t>(kAllKinds[i]) != i) return false;
  }
  return true;
}());

const std::string& MethodPath(Kind kind) {
  static const std::string* const paths = [] {
    auto* made = new std::string[intake::kReportKinds];
    for (size_t i = 0; i < intake::kReportKinds; ++i) {
      made[i] =
          std::string("/service.MonitorService/Add").append(metrics::kReportKinds[i].message_name);
    }
    return made;
  }();
  return paths[static_cast<int>(kind)];
}

namespace {

template <size_t... Kinds>
std::unique_ptr<google::protobuf::Message> NewReportOf(size_t kind, std::index_sequence<Kinds...>) {
  std::unique_ptr<google::protobuf::Message> report;
  ((kind == Kinds
        ? (report = std::make_unique<std::variant_alternative_t<Kinds, intake::Report>>(), true)
        : false) ||
   ...);
  return report;
}

}  // namespace

std::unique_ptr<google::protobuf::Message> NewReport(Kind kind) {
  return NewReportOf(static_cast<size_t>(kind), std::make_index_sequence<intake::kReportKinds>());
}

// The caller chooses the kind; it is not detected from the text. On failure the half-filled
// message is dropped and the parser's reason is returned behind the kind's name.
absl::StatusOr<std::unique_ptr<google::protobuf::Message>> ReportFromJson(Kind kind,
                                                                          std::string_view json) {
  std::unique_ptr<google::protobuf::Message> report = NewReport(kind);
  google::protobuf::util::JsonParseOptions options;
  // Rejecting unknown fields makes JSON of another kind fail here instead of parsing into a mostly
  // empty report.
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), report.get(), options);
  if (!status.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("not a ", std::string(KindName(kind)),
                                                   " report: ", status.message().as_string()));
  }
  return report;
}

// `report` must really be the message type of `kind`, because the static casts below do not check
// it. An alarm with two list items gives one monitor_alarm row and two monitor_alarm_log rows.
// Disk and network reports have no parent row, so an empty list counts as 0 rows.
std::vector<TableRows> RowsOf(const google::protobuf::Message& report, Kind kind) {
  switch (kind) {
    case Kind::kSystem:
      return {{"monitor_sys_info", 1}};
    case Kind::kAlarm: {
      const auto& alarm = static_cast<const service::AlarmInfoMonitor&>(report);
      return {{"monitor_alarm", 1}, {"monitor_alarm_log", alarm.alarmlist_size()}};
    }
    case Kind::kBasis:
      return {{"monitor_basis", 1}};
    case Kind::kMemory:
      return {{"monitor_memory", 1}};
    case Kind::kDisk:
      return {{"monitor_disk",
               static_cast<const service::DiskCurrentMonitor&>(report).disklist_size()}};
    case Kind::kNetwork:
      return {{"monitor_network",
               static_cast<const service::NetworkCurrentMonitor&>(report).networklist_size()}};
  }
  return {};
}

std::string Rfc3339Now() {
  const absl::Time now = absl::Now();
  // %ET writes a literal T, %E3S the seconds with three decimals, and %Ez the offset with a colon.
  return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E3S%Ez", now, absl::LocalTimeZone());
}

// At least one host is kept because NextSysNo divides by hosts_. The time is taken once here, so
// the reports of one factory that carry a time all share it.
ReportFactory::ReportFactory(std::string sys_no_prefix, int hosts, int disks, int interfaces,
                             uint32_t seed)
    : prefix_(std::move(sys_no_prefix)),
      hosts_(hosts < 1 ? 1 : hosts),
      disks_(disks),
      interfaces_(interfaces),
      random_(seed),
      time_(Rfc3339Now()) {}

// Picks a host at random rather than in turn, so numbers repeat: with prefix "run-" and 10 hosts,
// a draw of 37 gives "run-7".
std::string ReportFactory::NextSysNo() {
  return absl::StrCat(prefix_, random_() % static_cast<uint64_t>(hosts_));
}

// Every random value comes from random_ in program order, so adding, removing or moving a draw
// changes all later reports for the same seed.
std::unique_ptr<google::protobuf::Message> ReportFactory::Make(Kind kind) {
  std::uniform_real_distribution<double> percent(0, 100);
  // List sizes spread around their mean: mean/2 .. 3*mean/2, at least one entry.
  const auto around = [&](int mean) {
    // A mean of zero or less gives an empty list. Without this exit the lower bound of 1 would
    // exceed the upper bound, which the distribution does not allow.
    if (mean <= 0) return 0;
    // Integer division rounds down: a mean of 3 gives 1 to 4 entries, and a mean of 1 always gives
    // 1.
    std::uniform_int_distribution<int> size(std::max(1, mean / 2), mean + mean / 2);
    return size(random_);
  };
  switch (kind) {
    case Kind::kSystem: {
      auto report = std::make_unique<service::SystemInfoMonitor>();
      report->set_sysno(NextSysNo());
      report->set_platform("debian");
      report->set_platformfamily("debian");
      report->set_platformversion("12.8");
      report->set_os("linux");
      // Reads back the number set above, so sysno must be set first.
      report->set_hostname(report->sysno() + ".example.com");
      report->set_kernelversion("6.1.0-28-amd64");
      report->set_cpuphysicalcnt(8);
      report->set_cpulogicalcnt(16);
      report->set_time(time_);
      return report;
    }
    case Kind::kAlarm: {
      auto report = std::make_unique<service::AlarmInfoMonitor>();
      report->set_sysno(NextSysNo());
      report->set_status(1);
      report->set_alarminfo("disk usage above 90%");
      report->set_type("disk");
      const int items = around(3);
      for (int i = 0; i < items; ++i) {
        auto* item = report->add_alarmlist();
        item->set_businessno(absl::StrCat("B", 1000 + i));
        item->set_businessname(absl::StrCat("billing-", i));
        item->set_uri(absl::StrCat("https://billing-", i, ".example.com/health"));
      }
      return report;
    }
    case Kind::kBasis: {
      auto report = std::make_unique<service::BasisCurrentMonitor>();
      report->set_sysno(NextSysNo());
      report->set_cputotalpercent(percent(random_));
      report->set_connections(static_cast<uint32_t>(random_() % 5000));
      // Dividing by 25 scales the 0 to 100 range down to load averages from 0 to 4.
      report->set_loadavg1(percent(random_) / 25);
      report->set_loadavg5(percent(random_) / 25);
      report->set_loadavg15(percent(random_) / 25);
      report->set_time(time_);
      return report;
    }
    case Kind::kMemory: {
      auto report = std::make_unique<service::MemoryCurrentMonitor>();
      report->set_sysno(NextSysNo());
      // The 64-bit operand matters: 64 << 30 does not fit in a 32-bit int.
      const uint64_t total = uint64_t{64} << 30;
      // The remainder is below total, so the subtraction for free memory cannot wrap, and used
      // plus free equals total.
      const uint64_t used = random_() % total;
      report->set_virtualtotalmemory(total);
      report->set_virtualusedmemory(used);
      report->set_virtualfreememory(total - used);
      report->set_swaptotalmemory(uint64_t{8} << 30);
      report->set_swapusedmemory(0);
      report->set_swapfreememory(uint64_t{8} << 30);
      report->set_time(time_);
      return report;
    }
    case Kind::kDisk: {
      auto report = std::make_unique<service::DiskCurrentMonitor>();
      report->set_sysno(NextSysNo());
      report->set_time(time_);
      const int disks = around(disks_);
      for (int i = 0; i < disks; ++i) {
        auto* disk = report->add_disklist();
        // The first disk is the root; the following ones are /data1, /data2 and so on, so mount
        // points are distinct within a report.
        disk->set_mountpoint(i == 0 ? "/" : absl::StrCat("/data", i));
        const uint64_t total = uint64_t{2000} << 30;
        disk->set_total(total);
        disk->set_used(random_() % total);
        disk->set_readcount(static_cast<double>(random_() % 100000000));
        disk->set_writecount(static_cast<double>(random_() % 100000000));
        // Values below 2^44 are represented exactly by a double, so the conversion loses nothing.
        disk->set_readbytes(static_cast<double>(random_() % (uint64_t{1} << 44)));
        disk->set_writebytes(static_cast<double>(random_() % (uint64_t{1} << 44)));
        disk->set_readtime(random_() % 10000000);
        disk->set_writetime(random_() % 10000000);
      }
      return report;
    }
    case Kind::kNetwork: {
      auto report = std::make_unique<service::NetworkCurrentMonitor>();
      report->set_sysno(NextSysNo());
      report->set_time(time_);
      const int interfaces = around(interfaces_);
      for (int i = 0; i < interfaces; ++i) {
        auto* interface = report->add_networklist();
        // The loopback comes first, hence the shift by one: entry 1 is eth0, entry 2 is eth1.
        interface->set_name(i == 0 ? "lo" : absl::StrCat("eth", i - 1));
        interface->set_netbytesrecv(static_cast<double>(random_() % (uint64_t{1} << 40)));
        interface->set_netbytessent(static_cast<double>(random_() % (uint64_t{1} << 40)));
        interface->set_netpacketsrecv(static_cast<double>(random_() % (uint64_t{1} << 32)));
        interface->set_netpacketssent(static_cast<double>(random_() % (uint64_t{1} << 32)));
      }
      return report;
    }
  }
  return nullptr;
}

}  // namespace monitor::load
