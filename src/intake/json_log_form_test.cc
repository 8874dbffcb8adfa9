/*
 * Builds protobuf reports in memory, passes them through JsonLogForm and compares the whole text,
 * so member order, spacing and omitted values are checked along with the values themselves. Most
 * cases go through one helper that expects success and returns the text; those for non-finite
 * doubles call JsonLogForm directly to inspect its status. A second group of tests pins the binary
 * protobuf encoding instead, using the JSON text only to show what a parsed message holds. No test
 * shares state with another or needs a database.
 */
#include "intake/json_log_form.h"

#include <cmath>
#include <limits>
#include <string>

#include "api/service.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace monitor::intake {
namespace {

using ::testing::HasSubstr;

// A failed conversion is reported with its status and gives "", which cannot equal any expected
// text, because even an empty message yields "{}".
std::string Json(const google::protobuf::Message& message) {
  absl::StatusOr<std::string> json = JsonLogForm(message);
  EXPECT_TRUE(json.ok()) << json.status();
  return json.ok() ? *json : "";
}

service::BasisCurrentMonitor BasisWithCpu(double value) {
  service::BasisCurrentMonitor report;
  report.set_cputotalpercent(value);
  return report;
}

service::SystemInfoMonitor SystemWithSysNo(std::string sys_no) {
  service::SystemInfoMonitor report;
  report.set_sysno(std::move(sys_no));
  return report;
}

TEST(JsonLogFormTest, WritesReportsCompactlyInFieldNumberOrder) {
  service::BasisCurrentMonitor basis;
  basis.set_sysno("h-01");
  basis.set_cputotalpercent(12.5);
  basis.set_connections(30);
  basis.set_time("2024-07-24T14:01:40+08:00");
  EXPECT_EQ(Json(basis), R"({"sysNo":"h-01","cpuTotalPercent":12.5,"connections":30,)"
                         R"("time":"2024-07-24T14:01:40+08:00"})");

  service::SystemInfoMonitor system;
  system.set_time("t");  // field 10, set first, still written last
  system.set_sysno("s");
  system.set_cpulogicalcnt(8);
  system.set_cpuphysicalcnt(-2);
  system.set_kernelversion("6.1");
  EXPECT_EQ(Json(system),
            R"({"sysNo":"s","kernelVersion":"6.1","cpuPhysicalCnt":-2,"cpuLogicalCnt":8,)"
            R"("time":"t"})");
}

TEST(JsonLogFormTest, LeavesOutZeroValues) {
  EXPECT_EQ(Json(service::SystemInfoMonitor()), "{}");
  EXPECT_EQ(Json(service::ResultResponse()), "{}");
  // Protobuf lists a double of negative zero as present, so this one is dropped by the formatter's
  // own check, not by ListFields.
  EXPECT_EQ(Json(BasisWithCpu(-0.0)), "{}");

  service::DiskCurrentMonitor disks;
  disks.set_sysno("h");
  EXPECT_EQ(Json(disks), R"({"sysNo":"h"})");
  // A list counts as present once it has an element, even one with no field set, so the element
  // shows as {} and the number of items stays visible.
  disks.add_disklist();
  EXPECT_EQ(Json(disks), R"({"sysNo":"h","diskList":[{}]})");
}

TEST(JsonLogFormTest, WritesListsInOrder) {
  service::AlarmInfoMonitor alarm;
  alarm.set_sysno("h");
  alarm.set_status(-1);
  alarm.set_type("cpu");
  auto* first = alarm.add_alarmlist();
  first->set_businessno("b1");
  first->set_uri("http://x/1");
  alarm.add_alarmlist()->set_businessname("支付");
  EXPECT_EQ(Json(alarm), R"({"sysNo":"h","status":-1,"type":"cpu","alarmList":[)"
                         R"({"businessNo":"b1","uri":"http://x/1"},{"businessName":"支付"}]})");

  service::NetworkCurrentMonitor network;
  auto* interface = network.add_networklist();
  interface->set_name("eth0");
  interface->set_netbytesrecv(1.5);
  interface->set_netpacketssent(3);
  EXPECT_EQ(Json(network),
            R"({"networkList":[{"name":"eth0","netBytesRecv":1.5,"netPacketsSent":3}]})");
}

TEST(JsonLogFormTest, WritesIntegersUnquotedAtTheirFullRange) {
  service::MemoryCurrentMonitor memory;
  memory.set_virtualtotalmemory(std::numeric_limits<uint64_t>::max());
  // 2^53 + 1 is the smallest positive integer a double cannot hold; a detour through double would
  // end in 992 instead of 993.
  memory.set_swapusedmemory(uint64_t{1} << 53 | 1);
  EXPECT_EQ(Json(memory),
            R"({"virtualTotalMemory":18446744073709551615,"swapUsedMemory":9007199254740993})");

  service::BasisCurrentMonitor basis;
  basis.set_connections(std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(Json(basis), R"({"connections":4294967295})");

  service::SystemInfoMonitor system;
  system.set_cpuphysicalcnt(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Json(system), R"({"cpuPhysicalCnt":-2147483648})");
}

TEST(JsonLogFormTest, WritesDoublesInShortestForm) {
  struct Case {
    double value;
    const char* json;
  };
  // The values sit on both sides of the switches to exponent notation, at 1e-6 and 1e21. For
  // 0.0000015 the digits are "15" and the exponent is -6, so the point position is -5: "0.", five
  // zeros, then "15". For 12345.678 the exponent 4 puts the point after the fifth digit, and 1e20
  // pads its single digit with twenty zeros.
  const Case cases[] = {
      {100, "100"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-2.75, "-2.75"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {12345.678, "12345.678"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1.5e300, "1.5e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Json(BasisWithCpu(c.value)), std::string(R"({"cpuTotalPercent":)") + c.json + "}");
  }
}

TEST(JsonLogFormTest, EscapesStrings) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Texts with control bytes or NUL that pass an explicit length keep every byte, where a plain
  // literal would stop at the NUL. Invalid UTF-8 is replaced byte by byte: in the last case E6
  // lacks its third byte, so it becomes one U+FFFD, and the leftover 9C, which cannot start a
  // sequence, becomes another.
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {std::string("\x01\x1b\x1f", 3), R"("\u0001\u001b\u001f")"},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"监控服务端，ok", "\"监控服务端，ok\""},
      {"emoji \U0001F600 and \x7f", "\"emoji \U0001F600 and \x7f\""},
      {"'); DROP TABLE monitor_basis; --", R"("'); DROP TABLE monitor_basis; --")"},
      {"bad \xff byte", "\"bad \uFFFD byte\""},
      {"cut \xe6\x9c", "\"cut \uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Json(SystemWithSysNo(c.text)), R"({"sysNo":)" + c.json + "}");
  }
}

TEST(JsonLogFormTest, HasNoFormForNonFiniteDoubles) {
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double value : values) {
    SCOPED_TRACE(value);
    service::BasisCurrentMonitor basis;
    basis.set_loadavg1(value);
    EXPECT_FALSE(JsonLogForm(basis).ok());

    service::DiskCurrentMonitor disks;
    disks.add_disklist()->set_readbytes(value);
    // The double is inside a list item, so the error has to travel up through the nested message,
    // and its text must still name the inner field.
    absl::StatusOr<std::string> json = JsonLogForm(disks);
    ASSERT_FALSE(json.ok());
    EXPECT_THAT(std::string(json.status().message()), HasSubstr("readBytes"));
  }
}

// The wire form is what agents speak: these bytes must never change.
TEST(WireFormTest, EncodesAsAgentsExpect) {
  service::ResultResponse ok;
  // A zero code takes no bytes on the wire, so only msg is encoded: tag 0x12 (field 2,
  // length-delimited), length 2, then "ok".
  ok.set_code(0);
  ok.set_msg("ok");
  EXPECT_EQ(ok.SerializeAsString(), std::string("\x12\x02\x6f\x6b", 4));

  service::AlarmInfoMonitor alarm;
  // Negative values are sign-extended to 64 bits before encoding; at seven bits a byte that takes
  // ten bytes, the last holding just the top bit.
  alarm.set_status(-1);
  // Tag 0x10 (field 2, varint) and a ten-byte varint.
  EXPECT_EQ(alarm.SerializeAsString(),
            std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
  EXPECT_EQ(Json(alarm), R"({"status":-1})");
}

// Field 99 as a varint has the tag 99 * 8 + 0 = 792, which is 98 06 as a varint, and field 100 as
// bytes has 100 * 8 + 2 = 802, which is A2 06. Parsing must succeed despite them, and the JSON
// text must not show them.
TEST(WireFormTest, IgnoresFieldsTheSchemaDoesNotKnow) {
  // sysNo "h" (field 1), then field 99 as a varint and field 100 as bytes.
  const std::string payload("\x0a\x01h\x98\x06\x07\xa2\x06\x02zz", 11);
  service::BasisCurrentMonitor basis;
  ASSERT_TRUE(basis.ParseFromString(payload));
  EXPECT_EQ(basis.sysno(), "h");
  EXPECT_EQ(Json(basis), R"({"sysNo":"h"})");

  service::BasisCurrentMonitor empty;
  // Zero bytes are a valid encoding of a message with every field at its default.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(Json(empty), "{}");
}

}  // namespace
}  // namespace monitor::intake
