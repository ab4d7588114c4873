#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/json/members.h"
#include "pkg/models/host.h"
#include "pkg/models/package.h"
#include "pkg/models/repository.h"

namespace kestrune::models {

// Body of the host report. The optional lists are the ones that can be sent as null (never
// collected) as well as [] (collected, nothing found or collection failed).
struct ReportPayload {
  std::vector<Package> Packages;
  // Assigning {} to this optional leaves it null; use emplace() or assign a vector to get the
  // empty list.
  std::optional<std::vector<Repository>> Repositories;
  std::string OSType;
  std::string OSVersion;
  std::string Hostname;
  std::string IP;
  std::string Architecture;
  std::string AgentVersion;
  std::string MachineID;
  std::string KernelVersion;
  std::string InstalledKernelVersion;
  std::string SELinuxStatus;
  std::string SystemUptime;
  std::vector<double> LoadAverage;
  std::string CPUModel;
  int CPUCores = 0;
  double RAMInstalled = 0;
  double SwapSize = 0;
  std::optional<std::vector<DiskInfo>> DiskDetails;
  std::string GatewayIP;
  std::vector<std::string> DNSServers;
  std::optional<std::vector<NetworkInterface>> NetworkInterfaces;
  double ExecutionTime = 0;
  bool NeedsReboot = false;
  std::string RebootReason;

  // Compares member by member, so a null list differs from an empty one. Doubles must match
  // exactly, and a NaN in any of them makes a payload unequal even to itself.
  bool operator==(const ReportPayload&) const = default;
};

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::ReportPayload> {
  using R = models::ReportPayload;
  static constexpr std::string_view Name = "ReportPayload";
  // The keys are spelled out because they don't follow from the field names by one rule: MachineID
  // becomes machineId, but SELinuxStatus becomes selinuxStatus. Renaming a field leaves its key
  // unchanged.
  static constexpr auto Members = std::make_tuple(
      JSONField("packages", &R::Packages), JSONField("repositories", &R::Repositories), JSONField("osType", &R::OSType),
      JSONField("osVersion", &R::OSVersion), JSONField("hostname", &R::Hostname), JSONField("ip", &R::IP),
      JSONField("architecture", &R::Architecture), JSONField("agentVersion", &R::AgentVersion),
      JSONField("machineId", &R::MachineID), JSONField("kernelVersion", &R::KernelVersion),
      JSONField("installedKernelVersion", &R::InstalledKernelVersion, Omit::WhenEmpty),
      JSONField("selinuxStatus", &R::SELinuxStatus), JSONField("systemUptime", &R::SystemUptime),
      JSONField("loadAverage", &R::LoadAverage), JSONField("cpuModel", &R::CPUModel),
      JSONField("cpuCores", &R::CPUCores), JSONField("ramInstalled", &R::RAMInstalled),
      JSONField("swapSize", &R::SwapSize), JSONField("diskDetails", &R::DiskDetails),
      JSONField("gatewayIp", &R::GatewayIP), JSONField("dnsServers", &R::DNSServers),
      JSONField("networkInterfaces", &R::NetworkInterfaces), JSONField("executionTime", &R::ExecutionTime),
      JSONField("needsReboot", &R::NeedsReboot), JSONField("rebootReason", &R::RebootReason, Omit::WhenEmpty));
};

}  // namespace kestrune::json
