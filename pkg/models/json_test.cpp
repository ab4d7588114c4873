#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/models/report.h"
#include "pkg/models/responses.h"

namespace kestrune::models {

// A record that uses every kind of member the mapping supports, for the generic rules.
struct Sample {
  // These initialisers matter to the tests: kEmptySample is the text of a Sample with every member
  // left at its default, so a changed default changes that text too.
  std::string Text;
  int Count = 0;
  std::uint64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  utils::Time At;
  // Omitted when absent, unlike the other optionals up to Nested, which are written as null. That
  // is why kEmptySample has no "since" key.
  std::optional<utils::Time> Since;
  std::vector<std::string> Names;
  std::optional<std::vector<int>> Numbers;
  std::map<std::string, std::string> Labels;
  std::optional<std::map<std::string, std::string>> Options;
  std::optional<AutoUpdateInfo> Nested;
  // The Omit members repeat the kinds above under Omit::WhenEmpty, so that isEmpty is exercised
  // for a text, an integer, a bool, an optional list, an optional map and an optional record.
  std::string OmitText;
  int OmitCount = 0;
  bool OmitFlag = false;
  std::optional<std::vector<int>> OmitList;
  std::optional<std::map<std::string, std::string>> OmitMap;
  std::optional<AutoUpdateInfo> OmitNested;
  std::string Lower;  // "value": exact-match tests
  std::string Upper;  // "Value"

  bool operator==(const Sample&) const = default;
};

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::Sample> {
  static constexpr std::string_view Name = "Sample";
  static constexpr auto Members = std::make_tuple(
      JSONField("text", &models::Sample::Text), JSONField("count", &models::Sample::Count),
      JSONField("big", &models::Sample::Big), JSONField("ratio", &models::Sample::Ratio),
      JSONField("flag", &models::Sample::Flag), JSONField("at", &models::Sample::At),
      JSONField("since", &models::Sample::Since, Omit::WhenEmpty), JSONField("names", &models::Sample::Names),
      JSONField("numbers", &models::Sample::Numbers), JSONField("labels", &models::Sample::Labels),
      JSONField("options", &models::Sample::Options), JSONField("nested", &models::Sample::Nested),
      JSONField("omitText", &models::Sample::OmitText, Omit::WhenEmpty),
      JSONField("omitCount", &models::Sample::OmitCount, Omit::WhenEmpty),
      JSONField("omitFlag", &models::Sample::OmitFlag, Omit::WhenEmpty),
      JSONField("omitList", &models::Sample::OmitList, Omit::WhenEmpty),
      JSONField("omitMap", &models::Sample::OmitMap, Omit::WhenEmpty),
      JSONField("omitNested", &models::Sample::OmitNested, Omit::WhenEmpty),
      JSONField("value", &models::Sample::Lower, Omit::WhenEmpty),
      JSONField("Value", &models::Sample::Upper, Omit::WhenEmpty));
};

}  // namespace kestrune::json

namespace kestrune::models {

namespace {

using json::AppendJSONString;
using json::DecodeJSON;
using json::EncodeJSON;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// The plain list is [] and the plain map {}, while the absent optionals numbers, options and
// nested are null. "since" and all members marked WhenEmpty are missing. A default Time is the
// epoch at offset 0, hence the 1970 date with Z.
constexpr const char* kEmptySample =
    R"({"text":"","count":0,"big":0,"ratio":0,"flag":false,"at":"1970-01-01T00:00:00Z","names":[],)"
    R"("numbers":null,"labels":{},"options":null,"nested":null})";

// secondsOfDay counts in UTC; offset, in seconds, changes only the wall time shown, not the
// instant. For example, 23 * 3600 on 4 March with offset 7200 is printed as 01:00 on 5 March with
// +02:00.
utils::Time timeOf(std::chrono::year_month_day date, std::int64_t secondsOfDay, std::int64_t nanos, int offset) {
  return utils::Time{utils::Nanoseconds(sys_days(date)) + std::chrono::seconds(secondsOfDay) + nanoseconds(nanos),
                     offset};
}

// Calls the escaper directly, without a JSONWriter. The result includes the surrounding quotes, so
// the expected texts must have them too.
std::string encodeString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

TEST(JSONString, Escapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain and unicode kept", "abc é € 😀 \x7f", "\"abc é € 😀 \x7f\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html characters", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"lone invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"encoded surrogate is three bad bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"truncated sequence at end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"truncated sequence before ASCII",
       "\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"replacement character itself kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeString(c.input), c.want);
  }
}

TEST(JSONEncode, Numbers) {
  struct Case {
    const char* name;
    double value;
    std::string want;
  };
  // Rows sit on both sides of the two switches to exponent form: 0.000001 is still plain and 1e-7
  // is not, 1e20 is plain and 1e21 is not. Negative exponents carry no padding zero (1e-7, not
  // 1e-07), and positive ones keep their plus sign. The sum 0.1 + 0.2 needs all 17 digits to read
  // back as the same double, while 3.5 needs two.
  const std::vector<Case> cases = {
      {"whole number has no point", 4.0, "4"},
      {"fraction", 3.5, "3.5"},
      {"all significant digits", 1.234567891, "1.234567891"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"smallest plain", 0.000001, "0.000001"},
      {"below plain range", 1e-7, "1e-7"},
      {"exponent with fraction", 1.5e-8, "1.5e-8"},
      {"largest plain", 1e20, "100000000000000000000"},
      {"from 1e21 exponent", 1e21, "1e+21"},
      {"negative large", -1.25e300, "-1.25e+300"},
      {"gibibytes", 7.6543212890625, "7.6543212890625"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeJSON(c.value);
    // ASSERT leaves the whole test on failure, so Value() is not called on a failed result.
    ASSERT_TRUE(encoded.Ok()) << encoded.Err().Message();
    EXPECT_EQ(encoded.Value(), c.want);
  }
  // Integers take their own writers instead of Float. The largest uint64 is above the int64 range
  // and has more digits than a double can hold, so it would come out wrong through either of the
  // other two.
  EXPECT_EQ(EncodeJSON(-42).Value(), "-42");
  EXPECT_EQ(EncodeJSON(std::numeric_limits<std::uint64_t>::max()).Value(), "18446744073709551615");
}

TEST(JSONEncode, UnencodableValuesFail) {
  struct Case {
    const char* name;
    Sample value;
  };
  // The bad number sits in the middle of a record. The members after it are still written, and
  // EncodeJSON returns the error only when it checks the writer at the end.
  Sample nan;
  nan.Ratio = std::nan("");
  Sample inf;
  inf.Ratio = std::numeric_limits<double>::infinity();
  Sample negInf;
  negInf.Ratio = -std::numeric_limits<double>::infinity();
  // Years outside 0..9999 cannot be held by utils::Time (64-bit nanoseconds), so only the
  // number cases can be built here.
  const std::vector<Case> cases = {{"NaN", nan}, {"+Inf", inf}, {"-Inf", negInf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeJSON(c.value);
    EXPECT_FALSE(encoded.Ok());
  }
  // The text names the value but not the member, because the writer records the error without
  // knowing any path.
  EXPECT_EQ(EncodeJSON(nan).Err().Message(), "json: unsupported value: NaN");
}

TEST(JSONEncode, Times) {
  struct Case {
    const char* name;
    utils::Time value;
    std::string want;
  };
  using std::chrono::year;
  // Trailing zeros of the fraction go, so 120000000 ns prints as .12, while 1 ns needs all nine
  // digits. An offset of -19800 s turns 12:00 UTC into 06:30-05:30. The row before 1970 is half a
  // second below the epoch: it must be rounded down to 23:59:59 with .5 left over, where cutting
  // towards zero would give a negative fraction. Signed 64-bit nanoseconds reach back to September
  // 1677, which makes 1678 the first full year.
  const std::vector<Case> cases = {
      {"UTC without fraction", timeOf(year(2025) / 3 / 4, 5 * 3600 + 6 * 60 + 7, 0, 0), R"("2025-03-04T05:06:07Z")"},
      {"fraction trailing zeros removed", timeOf(year(2025) / 3 / 4, 0, 120000000, 0), R"("2025-03-04T00:00:00.12Z")"},
      {"nine fraction digits", timeOf(year(2025) / 3 / 4, 0, 1, 0), R"("2025-03-04T00:00:00.000000001Z")"},
      {"positive offset shows wall time", timeOf(year(2025) / 3 / 4, 23 * 3600, 0, 7200),
       R"("2025-03-05T01:00:00+02:00")"},
      {"negative offset with minutes", timeOf(year(2025) / 3 / 4, 12 * 3600, 0, -(5 * 3600 + 1800)),
       R"("2025-03-04T06:30:00-05:30")"},
      {"earliest representable year", timeOf(year(1678) / 1 / 1, 0, 0, 0), R"("1678-01-01T00:00:00Z")"},
      {"before 1970", timeOf(year(1969) / 12 / 31, 86399, 500000000, 0), R"("1969-12-31T23:59:59.5Z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeJSON(c.value);
    ASSERT_TRUE(encoded.Ok()) << encoded.Err().Message();
    EXPECT_EQ(encoded.Value(), c.want);
  }
}

TEST(JSONEncode, Records) {
  struct Case {
    const char* name;
    // Holds the encoded result rather than the value, because the rows encode records of different
    // types and could not share one column otherwise.
    utils::Result<std::string> got;
    std::string want;
  };
  Sample filled;
  filled.Names = {"a", "b"};
  filled.Numbers = std::vector<int>{};
  // Given out of order on purpose. The map sorts by byte value, so capitals come first: Alpha,
  // alpha, zeta.
  filled.Labels = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}};
  filled.Options = std::map<std::string, std::string>{};
  filled.Nested = AutoUpdateInfo{true, "1.4.0", "1.3.6", "go"};
  filled.OmitText = "t";
  // Only zero counts as empty for a number, so -1 is written.
  filled.OmitCount = -1;
  filled.OmitFlag = true;
  filled.OmitList = std::vector<int>{1};
  filled.OmitMap = std::map<std::string, std::string>{{"k", "v"}};
  // A record that is present is written even when all its members are empty, so omitNested appears
  // with four default values.
  filled.OmitNested = AutoUpdateInfo{};
  Sample emptyContainers;  // created but empty lists and maps count as empty for omit
  emptyContainers.OmitList = std::vector<int>{};
  emptyContainers.OmitMap = std::map<std::string, std::string>{};

  // The first two rows expect the same text: an omitted list or map leaves no trace of whether it
  // was absent or created empty. The Package rows show that the omit rule belongs to the member,
  // not the type: an empty availableVersion disappears, while false flags stay.
  const std::vector<Case> cases = {
      {"empty members: null for absent, [] and {} for created", EncodeJSON(Sample{}), kEmptySample},
      {"omitted when empty includes created empty list and map", EncodeJSON(emptyContainers), kEmptySample},
      {"filled", EncodeJSON(filled),
       R"({"text":"","count":0,"big":0,"ratio":0,"flag":false,"at":"1970-01-01T00:00:00Z","names":["a","b"],)"
       R"("numbers":[],"labels":{"Alpha":"2","alpha":"3","zeta":"1"},"options":{},)"
       R"("nested":{"shouldUpdate":true,"latestVersion":"1.4.0","currentVersion":"1.3.6","message":"go"},)"
       R"("omitText":"t","omitCount":-1,"omitFlag":true,"omitList":[1],"omitMap":{"k":"v"},)"
       R"("omitNested":{"shouldUpdate":false,"latestVersion":"","currentVersion":"","message":""}})"},
      {"package without update has no availableVersion", EncodeJSON(Package{"bash", "5.2.15-2+b2", "", false, false}),
       R"({"name":"bash","currentVersion":"5.2.15-2+b2","needsUpdate":false,"isSecurityUpdate":false})"},
      {"package with update and ampersand", EncodeJSON(Package{"a&b", "1.0", "1.1", true, true}),
       R"({"name":"a\u0026b","currentVersion":"1.0","availableVersion":"1.1","needsUpdate":true,"isSecurityUpdate":true})"},
      {"repository",
       EncodeJSON(
           Repository{"debian", "https://deb.example.org/debian", "bookworm", "main contrib", "deb", true, true}),
       R"({"name":"debian","url":"https://deb.example.org/debian","distribution":"bookworm",)"
       R"("components":"main contrib","repoType":"deb","isEnabled":true,"isSecure":true})"},
      {"network interface",
       EncodeJSON(NetworkInterface{"eth0", "ethernet", {{"10.0.0.2", "inet"}, {"fe80::1", "inet6"}}}),
       R"({"name":"eth0","type":"ethernet","addresses":[{"address":"10.0.0.2","family":"inet"},)"
       R"({"address":"fe80::1","family":"inet6"}]})"},
      {"disk", EncodeJSON(DiskInfo{"/dev/sda1", "20 GB", "/"}),
       R"({"name":"/dev/sda1","size":"20 GB","mountpoint":"/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.Ok()) << c.got.Err().Message();
    EXPECT_EQ(c.got.Value(), c.want);
  }
}

TEST(JSONEncode, ReportPayload) {
  ReportPayload report;
  report.Packages = {Package{"bash", "5.2", "", false, false}};
  report.OSType = "debian";
  report.OSVersion = "12";
  report.Hostname = "web-1";
  report.IP = "10.0.0.2";
  report.Architecture = "armv7l";
  report.AgentVersion = "1.3.6";
  report.MachineID = "abc";
  report.KernelVersion = "6.1.0";
  report.SELinuxStatus = "disabled";
  report.SystemUptime = "1 days, 2 hours, 3 minutes";
  report.LoadAverage = {0.5, 1, 0.25};
  report.CPUModel = "ARMv7";
  report.CPUCores = 4;
  report.RAMInstalled = 4;
  report.SwapSize = 3.5;
  // Expected as [], in contrast to diskDetails and networkInterfaces, which are left unset here
  // and expected as null.
  report.DNSServers = {};
  report.ExecutionTime = 1.234567891;

  // The text is cut around "repositories", the one member that differs between the first two
  // comparisons. Neither half has installedKernelVersion or rebootReason, since both are still
  // empty at that point.
  const std::string head =
      R"({"packages":[{"name":"bash","currentVersion":"5.2","needsUpdate":false,"isSecurityUpdate":false}],)";
  const std::string tail =
      R"("osType":"debian","osVersion":"12","hostname":"web-1","ip":"10.0.0.2","architecture":"armv7l",)"
      R"("agentVersion":"1.3.6","machineId":"abc","kernelVersion":"6.1.0","selinuxStatus":"disabled",)"
      R"("systemUptime":"1 days, 2 hours, 3 minutes","loadAverage":[0.5,1,0.25],"cpuModel":"ARMv7","cpuCores":4,)"
      R"("ramInstalled":4,"swapSize":3.5,"diskDetails":null,"gatewayIp":"","dnsServers":[],"networkInterfaces":null,)"
      R"("executionTime":1.234567891,"needsReboot":false})";

  // No collector list: null. Failed collection: [].
  EXPECT_EQ(EncodeJSON(report).Value(), head + R"("repositories":null,)" + tail);
  report.Repositories = std::vector<Repository>{};
  EXPECT_EQ(EncodeJSON(report).Value(), head + R"("repositories":[],)" + tail);

  report.InstalledKernelVersion = "6.1.0-18";
  report.NeedsReboot = true;
  report.RebootReason = "Kernel update";
  const std::string encoded = EncodeJSON(report).Value();
  // Includes the neighbouring keys so that the place of installedKernelVersion is checked along
  // with its presence.
  EXPECT_NE(encoded.find(R"("kernelVersion":"6.1.0","installedKernelVersion":"6.1.0-18","selinuxStatus")"),
            std::string::npos);
  EXPECT_TRUE(encoded.ends_with(R"("needsReboot":true,"rebootReason":"Kernel update"})"));
}

// The output buffer is sized from the text lengths before escaping; text that escapes to
// several times its length must still come out whole.
TEST(JSONEncode, EscapesBeyondTheSizeEstimate) {
  // The names hold 10000 bytes, so about 10600 are reserved. Escaped they take 5000 * 6 + 3000 * 6
  // + 2000 * 2 = 52000, so the buffer has to grow several times over during the writing without
  // losing what it already holds.
  std::vector<Package> packages(3);
  packages[0].Name = std::string(5000, '\xff');
  packages[1].Name = std::string(3000, '<');
  packages[2].Name = std::string(2000, '\n');
  std::string want = R"([{"name":")";
  for (int i = 0; i < 5000; ++i) want += R"(\ufffd)";
  want += R"(","currentVersion":"","needsUpdate":false,"isSecurityUpdate":false},{"name":")";
  for (int i = 0; i < 3000; ++i) want += R"(\u003c)";
  want += R"(","currentVersion":"","needsUpdate":false,"isSecurityUpdate":false},{"name":")";
  for (int i = 0; i < 2000; ++i) want += R"(\n)";
  want += R"(","currentVersion":"","needsUpdate":false,"isSecurityUpdate":false}])";
  auto encoded = EncodeJSON(packages);
  ASSERT_TRUE(encoded.Ok());
  EXPECT_EQ(encoded.Value(), want);
}

TEST(JSONDecode, UpdateResponses) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<UpdateResponse> want;  // nullopt: decoding fails
  };
  // In the row with unknown values of every shape, the skipped parts contain "message" and
  // "shouldUpdate" with wrong types. They must neither reach the record nor fail the decoding, yet
  // a syntax error in a skipped value still fails. Numbers are judged by their form: 1e2 is 100
  // but a float to the parser, so it is refused for an integer, and 3000000000 exceeds the 32-bit
  // limit of 2147483647. A null leaves a member at its default, and a null body leaves the whole
  // record so.
  const std::vector<Case> cases = {
      {"full answer",
       R"({"message":"ok","packagesProcessed":12,"updatesAvailable":3,"securityUpdates":1,)"
       R"("autoUpdate":{"shouldUpdate":true,"latestVersion":"1.4.0","currentVersion":"1.3.6","message":"m"},)"
       R"("crontabUpdate":{"shouldUpdate":true,"message":"c","command":"rm -rf /"}})",
       UpdateResponse{"ok", 12, 3, 1, AutoUpdateInfo{true, "1.4.0", "1.3.6", "m"},
                      CrontabUpdateInfo{true, "c", "rm -rf /"}}},
      {"without autoUpdate", R"({"packagesProcessed":5})", UpdateResponse{"", 5, 0, 0, std::nullopt, std::nullopt}},
      {"autoUpdate null", R"({"autoUpdate":null})", UpdateResponse{}},
      {"null members stay empty", R"({"message":null,"packagesProcessed":null})", UpdateResponse{}},
      {"whole body null", "null", UpdateResponse{}},
      {"other letter case matched", R"({"PackagesProcessed":7,"MESSAGE":"x","autoupdate":{"SHOULDUPDATE":true}})",
       UpdateResponse{"x", 7, 0, 0, AutoUpdateInfo{true, "", "", ""}, std::nullopt}},
      {"unknown keys ignored", R"({"extra":[1,{"a":2}],"packagesProcessed":1})", UpdateResponse{"", 1, 0, 0, {}, {}}},
      {"unknown values of every shape skipped around members",
       R"({"a":{"b":[{"message":{}}],"d":[[]]},"packagesProcessed":2,"e":[{"message":"no"}],"f":"s",)"
       R"("autoUpdate":{"x":{"shouldUpdate":"no"},"shouldUpdate":true},"message":"yes","g":null})",
       UpdateResponse{"yes", 2, 0, 0, AutoUpdateInfo{true, "", "", ""}, {}}},
      {"syntax error inside an unknown value", R"({"extra":[1,{"a":}],"message":"x"})", std::nullopt},
      {"array of records for whole record", R"([{"message":"x","y":{"z":1}}])", std::nullopt},
      {"negative integer", R"({"packagesProcessed":-3})", UpdateResponse{"", -3, 0, 0, {}, {}}},
      {"later duplicate wins", R"({"message":"a","message":"b"})", UpdateResponse{"b", 0, 0, 0, {}, {}}},
      {"integer as string", R"({"packagesProcessed":"12"})", std::nullopt},
      {"integer with fraction", R"({"packagesProcessed":1.5})", std::nullopt},
      {"integer in exponent form", R"({"packagesProcessed":1e2})", std::nullopt},
      {"integer out of range", R"({"packagesProcessed":3000000000})", std::nullopt},
      {"object for text", R"({"message":{}})", std::nullopt},
      {"string for boolean", R"({"autoUpdate":{"shouldUpdate":"true"}})", std::nullopt},
      {"array for record", R"({"autoUpdate":[]})", std::nullopt},
      {"array for whole record", "[]", std::nullopt},
      {"wrong type after good members", R"({"message":"ok","securityUpdates":true})", std::nullopt},
      {"syntax error", R"({"message":"ok",})", std::nullopt},
      {"trailing data", R"({} {})", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeJSON<UpdateResponse>(c.body);
    // Tests whether a record is expected at all, not whether it is empty: rows with
    // UpdateResponse{} expect success.
    if (!c.want) {
      EXPECT_FALSE(decoded.Ok());
      continue;
    }
    ASSERT_TRUE(decoded.Ok()) << decoded.Err().Message();
    EXPECT_EQ(decoded.Value(), *c.want);
  }
}

TEST(JSONDecode, ErrorMessagesNameTheMember) {
  // The path starts with the type name of the root and adds the key of each member on the way
  // down, spelled as in the member table.
  EXPECT_EQ(DecodeJSON<UpdateResponse>(R"({"autoUpdate":{"shouldUpdate":"yes"}})").Err().Message(),
            "json: cannot unmarshal string into UpdateResponse.autoUpdate.shouldUpdate of type bool");
  // For a number the message quotes the value as well. The type is named from its size, four bytes
  // giving int32.
  EXPECT_EQ(DecodeJSON<UpdateIntervalResponse>(R"({"updateInterval":1.5})").Err().Message(),
            "json: cannot unmarshal number 1.5 into UpdateIntervalResponse.updateInterval of type int32");
  // An empty body has no value to compare with a type, so the error comes from the parser and
  // carries no member path.
  const auto empty = DecodeJSON<PingResponse>("");
  ASSERT_FALSE(empty.Ok());
  // The parser's own words, which changed between nlohmann-json 3.11.2 and 3.11.3.
  const std::string message = empty.Err().Message();
  EXPECT_TRUE(message.find("unexpected end of input") != std::string::npos ||
              message.find("empty input") != std::string::npos)
      << message;
}

// An object or array where the record takes none fails as soon as it opens: nothing of it is
// built (a 1 MB object under "message" costs no more than its first byte), so a syntax error
// later in the text is never reached.
TEST(JSONDecode, WrongKindOfContainerFailsAtOnce) {
  // The closing "end" member has no comma after it, which keeps the text valid JSON. The failure
  // can then come only from the type of "message".
  std::string big = R"({"message":{)";
  for (int i = 0; i < 50000; ++i) big += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  big += R"("end":0},"friendlyName":"x"})";
  struct Row {
    const char* Name;
    std::string Body;
    std::string Want;
  };
  // With equal keys a later value replaces an earlier one only if the earlier one decodes: here
  // the array under the first "message" ends the parsing before the good text is seen. For a wrong
  // root the path is just the type name, so PingResponse appears twice in the message.
  const Row rows[] = {
      {"1 MB object for text", big, "json: cannot unmarshal object into PingResponse.message of type string"},
      {"before a syntax error", R"({"message":{"a":1},"x":})",
       "json: cannot unmarshal object into PingResponse.message of type string"},
      {"earlier of two equal keys", R"({"message":[],"message":"x"})",
       "json: cannot unmarshal array into PingResponse.message of type string"},
      {"array for the answer", R"([{"message":"x"}])",
       "json: cannot unmarshal array into PingResponse of type PingResponse"},
      {"nested record", R"({"crontabUpdate":{"command":{}}})",
       "json: cannot unmarshal object into PingResponse.crontabUpdate.command of type string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto decoded = DecodeJSON<PingResponse>(row.Body);
    ASSERT_FALSE(decoded.Ok());
    EXPECT_EQ(decoded.Err().Message(), row.Want);
  }
  // listChild gives its elements the path of the list, so the error names Sample.names without an
  // index, and the type is that of the element.
  EXPECT_EQ(DecodeJSON<Sample>(R"({"names":["a",{}]})").Err().Message(),
            "json: cannot unmarshal object into Sample.names of type string");
  // mapChild does add the key to the path, hence the final ".k".
  EXPECT_EQ(DecodeJSON<Sample>(R"({"labels":{"k":[]}})").Err().Message(),
            "json: cannot unmarshal array into Sample.labels.k of type string");
}

// Valid JSON text may escape a lone surrogate, which no UTF-8 text can hold: it reads as
// U+FFFD, wherever it is, like a byte that is not UTF-8.
TEST(JSONDecode, LoneSurrogateEscapesReadAsReplacement) {
  struct Row {
    const char* Name;
    std::string Body;
    std::string Message;
  };
  // Each lone half becomes its own U+FFFD, so two highs in a row give two. A proper pair is
  // joined: d83d and de00 make U+1F600, the four bytes f0 9f 98 80. In the backslash row the JSON
  // text has two backslashes, which stand for one, so "ud800" after it is ordinary text and must
  // stay unchanged.
  const Row rows[] = {
      {"high alone", R"({"message":"a\ud800b"})",
       "a\xef\xbf\xbd"
       "b"},
      {"low alone, upper-case hex", R"({"message":"\uDC00"})", "\xef\xbf\xbd"},
      {"two highs", R"({"message":"\ud800\udbff"})", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"pair kept", R"({"message":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {"escaped backslash is no escape", R"({"message":"\\ud800"})", "\\ud800"},
      {"under an unknown key", R"({"x":["\udfff"],"message":"ok"})", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto decoded = DecodeJSON<PingResponse>(row.Body);
    ASSERT_TRUE(decoded.Ok()) << decoded.Err().Message();
    EXPECT_EQ(decoded.Value().Message, row.Message);
  }
  EXPECT_FALSE(DecodeJSON<PingResponse>(R"({"message":"\ud800\u12"})").Ok());
}

TEST(JSONDecode, GenericRules) {
  // An exact key wins over a case-folded one; a folded key goes to the first member that matches.
  auto exact = DecodeJSON<Sample>(R"({"Value":"upper","VALUE":"folded"})");
  ASSERT_TRUE(exact.Ok()) << exact.Err().Message();
  // "Value" equals the second of the two keys exactly, and exact matches are tried over the whole
  // table first, so it does not stop at "value". "VALUE" finds no exact match, and the second pass
  // takes the first member that fits, Lower.
  EXPECT_EQ(exact.Value().Upper, "upper");
  EXPECT_EQ(exact.Value().Lower, "folded");

  auto lists = DecodeJSON<Sample>(
      R"({"names":["a",null,"c"],"numbers":[],"labels":{"b":"2","a":"1"},"options":null,"big":18446744073709551615,)"
      R"("ratio":-2.5e-3,"count":-2147483648})");
  ASSERT_TRUE(lists.Ok()) << lists.Err().Message();
  // The null keeps its place as an empty text: the element is added to the list before its value
  // is read, and a null leaves it at its default.
  EXPECT_EQ(lists.Value().Names, (std::vector<std::string>{"a", "", "c"}));
  // An absent optional would not equal an empty vector, so this also checks that [] creates the
  // list.
  EXPECT_EQ(lists.Value().Numbers, std::vector<int>{});
  EXPECT_EQ(lists.Value().Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(lists.Value().Options, std::nullopt);
  EXPECT_EQ(lists.Value().Big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(lists.Value().Ratio, -2.5e-3);
  // The lowest int has to be accepted, as the range check includes both ends.
  EXPECT_EQ(lists.Value().Count, std::numeric_limits<int>::min());

  auto times = DecodeJSON<Sample>(R"({"at":"2025-03-04T05:06:07.5+02:00","since":"2025-03-04T03:06:07Z"})");
  ASSERT_TRUE(times.Ok()) << times.Err().Message();
  // 05:06:07.5 at +02:00 is 03:06:07.5 in UTC. The offset of 7200 s is kept beside the instant,
  // which is why encoding it again gives the original text.
  EXPECT_EQ(times.Value().At, timeOf(std::chrono::year(2025) / 3 / 4, 3 * 3600 + 6 * 60 + 7, 500000000, 7200));
  EXPECT_EQ(EncodeJSON(times.Value().At).Value(), R"("2025-03-04T05:06:07.5+02:00")");
  EXPECT_EQ(times.Value().Since, timeOf(std::chrono::year(2025) / 3 / 4, 3 * 3600 + 6 * 60 + 7, 0, 0));
  // In turn: a day that does not exist, a space in place of T, no offset, a number instead of a
  // text, and a well-formed date that 64-bit nanoseconds cannot hold, as they end in 2262.
  for (const char* bad :
       {R"({"at":"2025-02-30T00:00:00Z"})", R"({"at":"2025-03-04 05:06:07Z"})", R"({"at":"2025-03-04T05:06:07"})",
        R"({"at":1700000000})", R"({"at":"9999-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeJSON<Sample>(bad).Ok());
  }

  // A negative number for an unsigned member must fail rather than wrap round to a huge value. The
  // lines below check that nothing is converted to fit: one text does not become a list, nor a
  // number a text.
  EXPECT_FALSE(DecodeJSON<Sample>(R"({"big":-1})").Ok());
  EXPECT_FALSE(DecodeJSON<Sample>(R"({"names":"a"})").Ok());
  EXPECT_FALSE(DecodeJSON<Sample>(R"({"names":{"a":{"b":[1]}}})").Ok());
  EXPECT_FALSE(DecodeJSON<Sample>(R"({"labels":[{"a":"1"}]})").Ok());
  EXPECT_FALSE(DecodeJSON<Sample>(R"({"labels":{"a":1}})").Ok());
  // The largest double is about 1.8e308, so this must fail instead of being stored as infinity.
  EXPECT_FALSE(DecodeJSON<Sample>(R"({"ratio":1e400})").Ok());

  // Bytes that are not UTF-8 are read as U+FFFD instead of failing the answer.
  auto invalid = DecodeJSON<PingResponse>(
      "{\"message\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(invalid.Ok()) << invalid.Err().Message();
  EXPECT_EQ(invalid.Value().Message,
            "a\xef\xbf\xbd"
            "b");
}

TEST(JSONRoundTrip, ReportPayloadThroughOwnDecoder) {
  // The values are picked to be hard to carry: characters that get escaped, a line break, U+2028,
  // and doubles such as 1.0 / 3.0 that survive only if enough digits are written.
  ReportPayload report;
  report.Packages = {Package{"a<b>", "1", "2", true, false}};
  report.Repositories = std::vector<Repository>{Repository{"r", "u", "d", "c", "deb", true, false}};
  report.LoadAverage = {0.1, 0.2, 0.30000000000000004};
  report.RAMInstalled = 1.0 / 3.0;
  report.DiskDetails = std::vector<DiskInfo>{{"/dev/root", "1 GB", "/"}};
  report.NetworkInterfaces = std::vector<NetworkInterface>{{"eth0", "ethernet", {{"10.0.0.2", "inet"}}}};
  report.DNSServers = {"1.1.1.1"};
  report.RebootReason = "line\nbreak \u2028";
  auto decoded = DecodeJSON<ReportPayload>(EncodeJSON(report).Value());
  ASSERT_TRUE(decoded.Ok()) << decoded.Err().Message();
  // Compares without a tolerance, which works because the shortest round-trip form reads back as
  // the identical double. Members that were omitted as empty match too, since decoding starts from
  // a default record.
  EXPECT_EQ(decoded.Value(), report);
}

}  // namespace
}  // namespace kestrune::models
