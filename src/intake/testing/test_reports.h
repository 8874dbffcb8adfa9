/*
 * Builds reports with fixed field values, so that storing the same ones by two routes gives rows a
 * test can compare. The list builders put an awkward text in element 0 and a plain one in those
 * after it: a count of 2 covers both, 0 leaves the list empty. Callers change fields such as sysno
 * on the returned copy to tell reports apart.
 */
#pragma once

#include <cstdint>
#include <limits>

#include "absl/strings/str_cat.h"
#include "api/service.pb.h"

// For tests and benchmarks: reports of each kind, with texts that must reach the database exactly
// as sent.
namespace monitor::intake::test {

// Texts that must reach the database exactly as sent.
inline constexpr char kHostile[] = "h-01'); DROP TABLE monitor_basis; --";
inline constexpr char kQuotes[] = "single ' double \" backslash \\ tab \t end";
inline constexpr char kChinese[] = "中文：磁盘已满";

inline service::BasisCurrentMonitor Basis() {
  service::BasisCurrentMonitor report;
  report.set_sysno("h-01");
  report.set_cputotalpercent(12.5);
  report.set_connections(30);
  report.set_time("2024-07-24T14:01:40+08:00");
  return report;
}

inline service::AlarmInfoMonitor Alarm(int items) {
  service::AlarmInfoMonitor report;
  report.set_sysno("h-01");
  report.set_status(-1);
  report.set_alarminfo(kChinese);
  report.set_type("disk");
  for (int i = 0; i < items; ++i) {
    service::AlarmInfoItemMonitor* item = report.add_alarmlist();
    item->set_businessno(absl::StrCat("b", i));
    item->set_businessname(i == 0 ? kQuotes : "name");
    // The quote and parenthesis in element 0 would end a statement early if the text were pasted
    // into SQL instead of bound as a value.
    item->set_uri(i == 0 ? kHostile : "https://example.com/a?b=c&d=e");
  }
  return report;
}

inline service::DiskCurrentMonitor Disks(int count) {
  service::DiskCurrentMonitor report;
  report.set_sysno("h-01");
  report.set_time("2024-07-24T14:01:40+08:00");
  for (int i = 0; i < count; ++i) {
    service::MonitorCurrentDiskInfo* disk = report.add_disklist();
    disk->set_mountpoint(i == 0 ? "C:\\" : "/");
    disk->set_total(500000000000);
    // The index, so that no two disks of one report are equal.
    disk->set_used(i);
    disk->set_readcount(1.5);
    disk->set_writecount(2);
    // 1e21 lies beyond int64 (about 9.2e18) and 0.1 has no exact binary form, so narrowing or
    // rounding on the way can show.
    disk->set_readbytes(1e21);
    disk->set_writebytes(0.1);
    disk->set_readtime(std::numeric_limits<int64_t>::max());
    disk->set_writetime(7);
  }
  return report;
}

inline service::NetworkCurrentMonitor Networks(int count) {
  service::NetworkCurrentMonitor report;
  report.set_sysno("h-01");
  report.set_time("2024-07-24T14:01:40+08:00");
  for (int i = 0; i < count; ++i) {
    service::MonitorCurrentNetworkInfo* network = report.add_networklist();
    network->set_name(i == 0 ? "以太网 2" : "eth0");
    network->set_netbytesrecv(1024);
    network->set_netbytessent(-0.5);
    network->set_netpacketsrecv(3);
    network->set_netpacketssent(4.25);
  }
  return report;
}

}  // namespace monitor::intake::test
