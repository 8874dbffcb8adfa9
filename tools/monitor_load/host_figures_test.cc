/*
 * Checks the parsers against short samples of /proc text, so the results do not depend on the
 * machine running the tests. The HostFigures class, which reads the real files, is not exercised
 * here. Several samples mix in lines or columns that must be ignored, so a parser that picks up
 * the wrong one gives a different figure.
 */
#include "tools/monitor_load/host_figures.h"

#include "gtest/gtest.h"

namespace monitor::load {
namespace {

TEST(HostFiguresTest, ReadsCpuTimesAndLoad) {
  // The cpu0 line would change the sums if it were read: total is 100 + 50 + 800 + 50.
  const CpuTimes before = ParseCpuTimes("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3\n");
  EXPECT_EQ(before.total, 1000u);
  EXPECT_EQ(before.busy, 150u);  // idle and iowait are not busy
  const CpuTimes after = ParseCpuTimes("cpu  200 0 100 1500 100 0 0 0 0 0\n");
  // Between the samples busy grows from 150 to 300 and total from 1000 to 1900.
  EXPECT_DOUBLE_EQ(CpuPercent(before, after), 100.0 * 150 / 900);
  EXPECT_EQ(CpuPercent(after, after), 0);

  service::BasisCurrentMonitor basis;
  ParseLoadAverages("0.52 0.58 0.59 1/389 12345\n", &basis);
  EXPECT_DOUBLE_EQ(basis.loadavg1(), 0.52);
  EXPECT_DOUBLE_EQ(basis.loadavg5(), 0.58);
  EXPECT_DOUBLE_EQ(basis.loadavg15(), 0.59);
}

TEST(HostFiguresTest, CountsEstablishedConnectionsOnly) {
  // State 0A is listening and 06 is TIME_WAIT. Rows 1 and 2 are the two ends of one loopback
  // connection, and both count.
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue\n"
      "   0: 0100007F:1B58 00000000:0000 0A 00000000:00000000\n"
      "   1: 0100007F:1B58 0100007F:D2F0 01 00000000:00000000\n"
      "   2: 0100007F:D2F0 0100007F:1B58 01 00000000:00000000\n"
      "   3: 0100007F:D2F2 0100007F:1B58 06 00000000:00000000\n";
  EXPECT_EQ(CountEstablished(tcp), 2u);
  EXPECT_EQ(CountEstablished(""), 0u);
}

TEST(HostFiguresTest, ReadsMemoryInBytes) {
  service::MemoryCurrentMonitor memory;
  // MemFree and MemAvailable differ so that the results show which was used: 16000 - 6000 leaves
  // 10000 kB used.
  ParseMemory(
      "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   6000 kB\n"
      "SwapTotal:       2000 kB\nSwapFree:        1500 kB\n",
      &memory);
  EXPECT_EQ(memory.virtualtotalmemory(), 16000u * 1024);
  EXPECT_EQ(memory.virtualfreememory(), 6000u * 1024);
  EXPECT_EQ(memory.virtualusedmemory(), 10000u * 1024);
  EXPECT_EQ(memory.swaptotalmemory(), 2000u * 1024);
  EXPECT_EQ(memory.swapfreememory(), 1500u * 1024);
  EXPECT_EQ(memory.swapusedmemory(), 500u * 1024);
}

TEST(HostFiguresTest, ReadsInterfacesDisksAndMounts) {
  service::NetworkCurrentMonitor network;
  ParseNetwork(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0 0 0 0 "
      "0 0\n"
      "  eth0: 123456789 4567 0 0 0 0 0 0 987654 3210 0 0 0 0 0 0\n",
      &network);
  // ASSERT rather than EXPECT, because networklist(1) below must exist.
  ASSERT_EQ(network.networklist_size(), 2);
  EXPECT_EQ(network.networklist(1).name(), "eth0");
  EXPECT_EQ(network.networklist(1).netbytesrecv(), 123456789);
  EXPECT_EQ(network.networklist(1).netpacketsrecv(), 4567);
  EXPECT_EQ(network.networklist(1).netbytessent(), 987654);
  EXPECT_EQ(network.networklist(1).netpacketssent(), 3210);

  // The 5 and 6 are merged requests, which a parser one column off would pick up.
  const auto disks =
      ParseDiskStats(" 254 0 vda 1000 5 20000 300 400 6 8000 500 0 700 800 0 0 0 0\n");
  ASSERT_EQ(disks.count("vda"), 1u);
  const DiskCounters& vda = disks.at("vda");
  EXPECT_EQ(vda.reads, 1000);
  EXPECT_EQ(vda.read_bytes, 20000.0 * 512);
  EXPECT_EQ(vda.read_ms, 300u);
  EXPECT_EQ(vda.writes, 400);
  EXPECT_EQ(vda.write_bytes, 8000.0 * 512);
  EXPECT_EQ(vda.write_ms, 500u);

  // Five lines leave two mounts: proc and tmpfs lack the /dev/ prefix, and the second line for /
  // is a repeat.
  const auto mounts = ParseMounts(
      "/dev/vda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
      "/dev/mapper/vg-data /data xfs rw 0 0\n/dev/vda1 / ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mountpoint, "/");
  EXPECT_EQ(mounts[0].device, "vda1");
  EXPECT_EQ(mounts[1].mountpoint, "/data");
  EXPECT_EQ(mounts[1].device, "vg-data");
}

}  // namespace
}  // namespace monitor::load
