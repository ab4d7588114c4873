/*
 * Checks the detector against fixture trees and temporary roots, with a fake runner and kernel in
 * place of the real ones. Rig ties these together: a test picks a root, sets the fake answers it
 * needs, calls the detector, then checks both the result and the captured log. The log matters
 * because many fallback values look like ordinary answers, and a warning is what tells them apart.
 * Most tests walk a table of rows and build a new Rig for each, so neither answers nor log entries
 * carry over.
 */
#include "internal/system/system.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/system/testing/helpers.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::system {

// GoogleTest finds this by argument-dependent lookup, so it must sit in the namespace of the type
// and not in the unnamed one below. Without it a failed comparison would not show readable fields.
void PrintTo(const OSReleaseInfo& i, std::ostream* out) {
  *out << "{NAME=" << i.Name << " PRETTY_NAME=" << i.PrettyName << " VERSION=" << i.Version
       << " VERSION_ID=" << i.VersionID << " ID=" << i.ID << " ID_LIKE=" << i.IDLike
       << " VERSION_CODENAME=" << i.VersionCodename << "}";
}

void PrintTo(const OSInfo& os, std::ostream* out) { *out << "{" << os.Type << " / " << os.Version << "}"; }

namespace {

using testing::ExpectLogged;
using testing::ExpectNoWarnings;
using testing::ReadText;
using utils::CaptureLogger;
using utils::Level;

// One host: a root tree, a fake runner and kernel, a capture logger and the detector.
struct Rig {
  explicit Rig(const std::string& root) : host(root, runner), detector(New(log, host, kernel)) {}

  // Members are built in the order declared: the host is given the runner, and the detector is
  // given the log, host and kernel, so those have to come before it.
  utils::FakeRunner runner;
  FakeKernel kernel;
  CaptureLogger log;
  utils::Host host;
  Detector detector;
};

TEST(ParseOSRelease, FieldsFromQuotesBlanksAndComments) {
  struct Row {
    std::string name;
    std::string file;
    OSReleaseInfo want;
  };
  // The wanted values follow the field order of OSReleaseInfo: name, pretty name, version, version
  // ID, ID, ID_LIKE, codename. Adding or moving a field there shifts the meaning of each row.
  const std::vector<Row> rows = {
      {"ubuntu with double quotes",
       "ubuntu-quoted",
       {"Ubuntu", "Ubuntu 22.04.3 LTS", "22.04.3 LTS (Jammy Jellyfish)", "22.04", "ubuntu", "debian", "jammy"}},
      // Quote characters go at both ends only; nothing is unescaped or trimmed inside.
      {"quotes of every kind",
       "quotes-every-kind",
       {"Single Quoted", "  blanks inside  ", "2 (mixed)", "", "plain", "rhel fedora", R"(inner \"escaped\" stays)"}},
      // "NAME = x" has the key "NAME " and sets nothing; a blank after "=" stays in the value.
      {"blanks around the equals sign", "blanks-around-equals", {"", "", "", "7", " spaced", "", ""}},
      {"comments, junk and a repeated key", "comments", {"Later wins", "", "1 (one)", "", "", "", ""}},
      {"rolling release without VERSION",
       "no-version",
       {"Arch Linux", "Arch Linux", "", "20240101.0.123", "arch", "", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = parseOSReleaseText(ReadText(utils::Testdata("os-release/" + row.file)));
    ASSERT_TRUE(info.Ok()) << info.Err().Message();
    // Compares the whole struct, so a value stored in the wrong field fails as well as a missing
    // one.
    EXPECT_EQ(info.Value(), row.want);
  }
}

TEST(ParseOSRelease, ErrorsNameTheStep) {
  Rig missing(utils::Testdata("no-such-root"));
  auto open = missing.detector.parseOSRelease();
  ASSERT_FALSE(open.Ok());
  // The text is the step added by parseOSRelease followed by the read's own error, so this pins
  // both halves.
  EXPECT_EQ(open.Err().Message(), "failed to open /etc/os-release: open /etc/os-release: No such file or directory");

  testing::TempRoot root;
  // The X line has 70 * 1024 = 71680 characters, more than the 65536 bytes in 64 KiB. The valid
  // NAME line before it must not turn the failed scan into a partial success.
  root.Write("/etc/os-release", "NAME=\"Long\"\nX=" + std::string(70 * 1024, 'a') + "\nVERSION=\"1\"\n");
  Rig longLine(root.Root());
  auto scan = longLine.detector.parseOSRelease();
  ASSERT_FALSE(scan.Ok());
  EXPECT_EQ(scan.Err().Message(), "failed to scan /etc/os-release: token too long");
}

TEST(DetectOS, ReleaseFileAndFacilityFallback) {
  testing::TempRoot longLine;
  longLine.Write("/etc/os-release",
                 "NAME=\"Long\"\nID=longline\nVERSION_ID=1\nX=" + std::string(70 * 1024, 'a') + "\n");
  // Opened for reading, a FIFO waits for a writer: the report must not hang on it.
  testing::TempRoot fifo;
  fifo.Fifo("/etc/os-release");
  // The only release file here that can be read without waiting, so the expected alpine answer has
  // to come from it.
  fifo.Write("/usr/lib/os-release", "ID=alpine\nVERSION_ID=3.19.1\n");
  struct Row {
    std::string name;
    std::string root;
    std::optional<OSInfo> want;  // nullopt: an error
    // Tells whether the switch to the facility, and so its warning, is expected.
    bool fallback;
  };
  // The two routes report different keys. The overlong file has NAME "Long" and ID "longline", and
  // the fallback answers "longline", while the direct route would have given the NAME.
  const std::vector<Row> rows = {
      {"os-release", utils::Testdata("debian12"), OSInfo{"Debian GNU/Linux", "12 (bookworm)"}, false},
      {"no VERSION gives Unknown", utils::Testdata("arch-rolling"), OSInfo{"Arch Linux", "Unknown"}, false},
      {"missing os-release, /usr/lib copy", utils::Testdata("usr-lib-os-release"), OSInfo{"alpine", "3.19.1"}, true},
      {"missing os-release, debian_version", utils::Testdata("debian-version-only"), OSInfo{"debian", "12.5"}, true},
      // The facility keeps the lines before the overlong one.
      {"line over 64 KiB", longLine.Root(), OSInfo{"longline", "1"}, true},
      {"os-release is a FIFO", fifo.Root(), OSInfo{"alpine", "3.19.1"}, true},
      {"no release file at all", utils::Testdata("no-such-root"), std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.root);
    auto os = rig.detector.DetectOS();
    if (row.want) {
      ASSERT_TRUE(os.Ok()) << os.Err().Message();
      EXPECT_EQ(os.Value(), *row.want);
    } else {
      EXPECT_FALSE(os.Ok());
      // This error comes after both sources failed, so the row expects this warning and also the
      // fallback one below.
      ExpectLogged(rig.log, "Failed to get host info", Level::Warn);
    }
    if (row.fallback) {
      ExpectLogged(rig.log, "Failed to parse /etc/os-release, falling back to sysinfo", Level::Warn);
    } else {
      const auto* parsed = rig.log.Find("Parsed OS release information");
      ASSERT_NE(parsed, nullptr);
      EXPECT_EQ(parsed->EntryLevel, Level::Debug);
      // Reads through row.want, so a row with fallback set to false must also have a wanted value.
      EXPECT_EQ(CaptureLogger::FieldOf(*parsed, "final_type"), row.want->Type);
      EXPECT_EQ(CaptureLogger::FieldOf(*parsed, "final_version"), row.want->Version);
      // The table holds no values for these two fields, so only their presence in the log entry is
      // checked.
      EXPECT_TRUE(CaptureLogger::FieldOf(*parsed, "version_id").has_value());
      EXPECT_TRUE(CaptureLogger::FieldOf(*parsed, "id_like").has_value());
      ExpectNoWarnings(rig.log);
    }
  }
}

TEST(DetectOS, EveryRealReleaseFileParses) {
  const std::filesystem::path dir = testing::FixturesDir() + "/os-release";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no fixture folder " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    auto info = parseOSReleaseText(ReadText(entry.path()));
    ASSERT_TRUE(info.Ok()) << info.Err().Message();
    for (const std::string* value : {&info.Value().Name, &info.Value().Version, &info.Value().VersionID,
                                     &info.Value().ID, &info.Value().IDLike, &info.Value().PrettyName}) {
      // Calling front() or back() on an empty string is undefined, and many release files leave
      // some of these keys out.
      if (value->empty()) continue;
      EXPECT_NE(value->front(), '"');
      EXPECT_NE(value->back(), '"');
      EXPECT_NE(value->front(), '\'');
      EXPECT_NE(value->back(), '\'');
      EXPECT_EQ(value->find('\n'), std::string::npos);
    }
    // The one file without a NAME line is an image's release file.
    EXPECT_EQ(info.Value().Name.empty(), entry.path().filename() == "trivy-activestate");
    ++files;
  }
  // Keeps the loop from passing on an empty or badly reduced folder, where hardly anything would
  // have been checked.
  EXPECT_GT(files, 100);

  struct Known {
    std::string file;
    OSInfo want;
  };
  const std::vector<Known> known = {
      {"ubuntu24", {"Ubuntu", "24.04.3 LTS (Noble Numbat)"}},
      {"facter-os_release_redhat_linux_with_comment", {"Red Hat Enterprise Linux", "8.6 (Ootpa)"}},
      {"trivy-no-version", {"Alpine Linux", "Unknown"}},
      {"trivy-activestate", {"Unknown", "Unknown"}},
  };
  for (const auto& row : known) {
    SCOPED_TRACE(row.file);
    testing::TempRoot root;
    // Placing the fixture at the real path sends it through DetectOS and the host read, where the
    // loop above tested only the text parser.
    root.Write("/etc/os-release", ReadText(dir / row.file));
    Rig rig(root.Root());
    auto os = rig.detector.DetectOS();
    ASSERT_TRUE(os.Ok());
    EXPECT_EQ(os.Value(), row.want);
  }
}

TEST(SELinuxStatus, ProgramThenConfigFile) {
  struct Row {
    std::string name;
    // With nullopt the fake runner is given no answer, which stands for a machine without the
    // program.
    std::optional<std::pair<std::string, int>> getenforce;  // output and exit status
    std::string root;
    std::string want;
  };
  // The DISABLED row runs on a tree whose config file says enforcing, which proves that a working
  // program outranks the file. The SELINUXTYPE row proves that a longer key with the same
  // beginning is not taken for SELINUX.
  const std::vector<Row> rows = {
      {"Enforcing", std::pair<std::string, int>{"Enforcing\n", 0}, utils::Testdata("no-such-root"), "enabled"},
      {"permissive", std::pair<std::string, int>{"permissive\n", 0}, utils::Testdata("no-such-root"), "permissive"},
      {"DISABLED", std::pair<std::string, int>{"  DISABLED\n", 0}, utils::Testdata("selinux-enforcing"), "disabled"},
      {"program fails, file enforcing", std::pair<std::string, int>{"", 1}, utils::Testdata("selinux-enforcing"),
       "enabled"},
      {"no program, quoted Permissive", std::nullopt, utils::Testdata("selinux-permissive-quoted"), "permissive"},
      {"no program, only SELINUXTYPE", std::nullopt, utils::Testdata("selinux-type-only"), "disabled"},
      {"no program, no file", std::nullopt, utils::Testdata("no-such-root"), "disabled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.root);
    if (row.getenforce) rig.runner.Answer({"getenforce"}, row.getenforce->first, row.getenforce->second);
    EXPECT_EQ(rig.detector.getSELinuxStatus(), row.want);
    // One call is expected even in the rows where the program fails or is absent: it is not
    // retried and no other program is tried.
    ASSERT_EQ(rig.runner.Calls().size(), 1u);
    EXPECT_EQ(rig.runner.Calls()[0], utils::FakeRunner::Argv{"getenforce"});
  }

  const std::filesystem::path dir = testing::FixturesDir() + "/selinux-config";
  // The table has already run by this point, so a skip here leaves out only the fixture files.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no fixture folder " << dir;
  // One sets the invalid value "enabled", which passes through unchanged; one sets enforcing.
  for (const std::string file : {"facter-selinux_config", "inspec-selinux_conf"}) {
    SCOPED_TRACE(file);
    testing::TempRoot root;
    root.Write("/etc/selinux/config", ReadText(dir / file));
    Rig rig(root.Root());
    EXPECT_EQ(rig.detector.getSELinuxStatus(), "enabled");
  }
}

TEST(Uptime, TextForms) {
  struct Row {
    std::uint64_t seconds;
    std::string want;
  };
  // The last row is one second short of 401 days, so rounding up in any unit would show. The row
  // with 86400 + 300 keeps "0 hours" in the text, because once there is a day the hours are
  // printed even when zero.
  const std::vector<Row> rows = {
      {0, "0 minutes"},
      {59, "0 minutes"},
      {3600, "1 hours, 0 minutes"},
      {86400 + 300, "1 days, 0 hours, 5 minutes"},
      {90061, "1 days, 1 hours, 1 minutes"},
      {400 * 86400 + 23 * 3600 + 59 * 60 + 59, "400 days, 23 hours, 59 minutes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(formatUptime(row.seconds), row.want);
  }
}

TEST(GetSystemInfo, CollectsAllFour) {
  Rig rig(utils::Testdata("debian12"));
  // The order is node name, kernel release, machine. The release is what must come back as the
  // kernel version.
  rig.kernel.SetUname({"web-01", "6.1.0-18-amd64", "x86_64"});
  const SystemInfo info = rig.detector.GetSystemInfo();
  EXPECT_EQ(info.KernelVersion, "6.1.0-18-amd64");
  // No answer is set for getenforce, so the status comes from the config file step, which ends in
  // "disabled" when it finds nothing.
  EXPECT_EQ(info.SELinuxStatus, "disabled");
  EXPECT_EQ(info.Uptime, "1 days, 1 hours, 1 minutes");
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(info.LoadAverages, (LoadAverage{0.52, 1.25, 2.0}));
  const auto* collected = rig.log.Find("Collected kernel, SELinux, and uptime information");
  ASSERT_NE(collected, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "kernel"), "6.1.0-18-amd64");
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "uptime"), "1 days, 1 hours, 1 minutes");
  EXPECT_EQ(CaptureLogger::FieldOf(*collected, "selinux"), "disabled");
  // Also shows that a missing getenforce is not treated as a problem worth a warning.
  ExpectNoWarnings(rig.log);
}

TEST(GetSystemInfo, FailedQueriesFallBack) {
  for (const std::string root : {"truncated-proc", "no-such-root"}) {
    SCOPED_TRACE(root);
    Rig rig(utils::Testdata(root));  // no uname answer
    const SystemInfo info = rig.detector.GetSystemInfo();
    EXPECT_EQ(info.KernelVersion, "Unknown");
    EXPECT_EQ(info.Uptime, "Unknown");
    // Zeros are also what an idle machine could report, so the warning checked below is the only
    // sign that the query failed.
    EXPECT_EQ(info.LoadAverages, (LoadAverage{0, 0, 0}));
    ExpectLogged(rig.log, "Failed to get kernel version", Level::Warn);
    ExpectLogged(rig.log, "Failed to get uptime", Level::Warn);
    ExpectLogged(rig.log, "Failed to get load average", Level::Warn);
  }
}

TEST(GetArchitecture, MachineOrPlaceholder) {
  Rig rig(utils::Testdata("no-such-root"));
  EXPECT_EQ(rig.detector.GetArchitecture(), "arch_unknown");
  ExpectLogged(rig.log, "Failed to get architecture", Level::Warn);

  // A second rig, because the first was left without a uname answer on purpose. The machine name
  // must come back as the kernel gives it, with armv7l not mapped to another architecture name.
  Rig armhf(utils::Testdata("no-such-root"));
  armhf.kernel.SetUname({"pi", "6.6.31+rpt-rpi-v7", "armv7l"});
  EXPECT_EQ(armhf.detector.GetArchitecture(), "armv7l");
}

TEST(GetHostname, FileThenUnameThenOperatingSystem) {
  struct Row {
    std::string name;
    std::string root;
    std::optional<UnameInfo> uname;
    std::optional<std::string> osName;
    std::optional<std::string> want;  // nullopt: an error
    bool warned;
  };
  // The uname row expects no warning because the facility itself tries the node name. Only when
  // the facility gives up does GetHostname warn and make the operating system call, so that row
  // warns although it succeeds.
  const std::vector<Row> rows = {
      {"kernel hostname file", utils::Testdata("debian12"), std::nullopt, std::nullopt, "web-01", false},
      {"uname node name", utils::Testdata("no-such-root"), UnameInfo{"node-7", "6.1.0", "x86_64"}, std::nullopt,
       "node-7", false},
      {"operating system call", utils::Testdata("no-such-root"), std::nullopt, "from-gethostname", "from-gethostname",
       true},
      {"nothing answers", utils::Testdata("no-such-root"), std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.root);
    if (row.uname) rig.kernel.SetUname(*row.uname);
    if (row.osName) rig.kernel.SetHostname(*row.osName);
    auto name = rig.detector.GetHostname();
    EXPECT_EQ(name.Ok(), row.want.has_value());
    // Both sides are tested so that a mismatch, already reported by the line above, does not lead
    // to reading a value that is not there.
    if (row.want && name.Ok()) {
      EXPECT_EQ(name.Value(), *row.want);
    }
    EXPECT_EQ(rig.log.Find("Failed to get hostname") != nullptr, row.warned);
  }
}

TEST(GetMachineID, OrderOfPreference) {
  struct Row {
    std::string name;
    std::string root;
    std::string want;
  };
  // Each row takes away or spoils the source preferred by the row before: the DMI value, then the
  // machine-id, then the boot_id. The last shows that an empty ID counts as an answer, so the
  // hostname is not used.
  const std::vector<Row> rows = {
      {"DMI product UUID, lower-cased", "debian12", "4c4c4544-0042-3510-8051-b2c04f503432"},
      {"no /sys/class/dmi: machine-id dashed", "no-dmi", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"all-zero DMI placeholder skipped", "placeholder-dmi", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"31-character machine-id: boot_id", "short-machine-id", "f1d4bbaa-1c4e-4b0c-9b1e-2d3c4e5f6a7b"},
      {"nothing usable: empty, not an error", "truncated-proc", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(utils::Testdata(row.root));
    // Set to a recognisable text so that a wrong step to the hostname would appear in the compared
    // ID.
    rig.kernel.SetHostname("not-used");
    EXPECT_EQ(rig.detector.GetMachineID(), row.want);
    ExpectNoWarnings(rig.log);
  }
}

// Sets the up flag but not the loopback one, so the interface passes both of GetIPAddress's
// interface checks and the outcome rests on its addresses.
InterfaceInfo up(std::string name) { return {std::move(name), IFF_UP | IFF_RUNNING}; }

TEST(GetIPAddress, FirstIPv4OfAnUpNonLoopbackInterface) {
  struct Row {
    std::string name;
    std::vector<std::pair<InterfaceInfo, std::vector<InterfaceAddress>>> interfaces;
    std::vector<std::string> failing;
    std::string want;
  };
  // Most addresses get a prefix length of 24; passing nullopt makes one without a prefix, which
  // GetIPAddress must skip.
  const auto address = [](const std::string& text, std::optional<int> prefix = 24) {
    return ParseTestAddress(text, prefix);
  };
  const std::pair<InterfaceInfo, std::vector<InterfaceAddress>> loopback = {
      InterfaceInfo{"lo", IFF_UP | IFF_LOOPBACK}, {address("127.0.0.1", 8), address("::1", 128)}};
  const std::pair<InterfaceInfo, std::vector<InterfaceAddress>> down = {InterfaceInfo{"eth0", 0},
                                                                        {address("192.0.2.5")}};
  const std::pair<InterfaceInfo, std::vector<InterfaceAddress>> ipv6Only = {
      up("wlan0"), {address("2001:db8::5", 64), address("fe80::1", 64)}};
  const std::vector<Row> rows = {
      {"down, loopback and IPv6-only give nothing", {loopback, down, ipv6Only}, {}, ""},
      {"IPv4-mapped counts; no prefix does not",
       {loopback, ipv6Only, {up("br0"), {address("198.51.100.1", std::nullopt), address("::ffff:10.0.0.7", 120)}}},
       {},
       "10.0.0.7"},
      {"address list failure skips the interface",
       {{up("eth1"), {address("192.0.2.8")}}, {up("eth2"), {address("192.0.2.9")}}},
       {"eth1"},
       "192.0.2.9"},
      {"loopback address on a plain interface skipped",
       {{up("dummy0"), {address("127.0.0.2"), address("192.0.2.10")}}},
       {},
       "192.0.2.10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(utils::Testdata("no-such-root"));
    // Keeps the row's order, which decides the answer when more than one interface would qualify.
    std::vector<InterfaceInfo> list;
    for (const auto& [interface, addresses] : row.interfaces) {
      list.push_back(interface);
      rig.kernel.SetAddresses(interface.Name, addresses);
    }
    for (const auto& name : row.failing) rig.kernel.FailAddresses(name, "netlink: no buffer space");
    rig.kernel.SetInterfaces(list);
    EXPECT_EQ(rig.detector.GetIPAddress(), row.want);
    // Holds for the row with the failed address list as well: losing one interface's addresses is
    // not reported as a warning.
    ExpectNoWarnings(rig.log);
  }

  Rig failing(utils::Testdata("no-such-root"));
  failing.kernel.FailInterfaces("getifaddrs: permission denied");
  // Empty text is also the answer when no address qualifies, so the warning is what marks this as
  // a failure.
  EXPECT_EQ(failing.detector.GetIPAddress(), "");
  ExpectLogged(failing.log, "Failed to get network interfaces", Level::Warn);
}

}  // namespace
}  // namespace kestrune::system
