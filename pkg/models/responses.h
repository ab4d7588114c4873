#pragma once

// The server's answers to the ping, the host report and the interval query.

#include <optional>
#include <string>

#include "internal/json/members.h"

namespace kestrune::models {

// Decoded but never acted on: the agent does not run the server's command.
struct CrontabUpdateInfo {
  bool ShouldUpdate = false;
  std::string Message;
  std::string Command;

  bool operator==(const CrontabUpdateInfo&) const = default;
};

struct AutoUpdateInfo {
  bool ShouldUpdate = false;
  std::string LatestVersion;
  std::string CurrentVersion;
  std::string Message;

  bool operator==(const AutoUpdateInfo&) const = default;
};

struct PingResponse {
  std::string Message;
  std::string Timestamp;  // kept as the server wrote it
  std::string FriendlyName;
  std::optional<CrontabUpdateInfo> CrontabUpdate;

  bool operator==(const PingResponse&) const = default;
};

struct UpdateResponse {
  std::string Message;
  int PackagesProcessed = 0;
  int UpdatesAvailable = 0;
  int SecurityUpdates = 0;
  std::optional<AutoUpdateInfo> AutoUpdate;
  std::optional<CrontabUpdateInfo> CrontabUpdate;

  bool operator==(const UpdateResponse&) const = default;
};

struct UpdateIntervalResponse {
  int UpdateInterval = 0;  // minutes

  bool operator==(const UpdateIntervalResponse&) const = default;
};

template <>
struct JSONRecord<CrontabUpdateInfo> {
  static constexpr std::string_view Name = "CrontabUpdateInfo";
  static constexpr auto Members = std::make_tuple(JSONField("shouldUpdate", &CrontabUpdateInfo::ShouldUpdate),
                                                  JSONField("message", &CrontabUpdateInfo::Message),
                                                  JSONField("command", &CrontabUpdateInfo::Command));
};

template <>
struct JSONRecord<AutoUpdateInfo> {
  static constexpr std::string_view Name = "AutoUpdateInfo";
  static constexpr auto Members = std::make_tuple(JSONField("shouldUpdate", &AutoUpdateInfo::ShouldUpdate),
                                                  JSONField("latestVersion", &AutoUpdateInfo::LatestVersion),
                                                  JSONField("currentVersion", &AutoUpdateInfo::CurrentVersion),
                                                  JSONField("message", &AutoUpdateInfo::Message));
};

template <>
struct JSONRecord<PingResponse> {
  static constexpr std::string_view Name = "PingResponse";
  static constexpr auto Members = std::make_tuple(
      JSONField("message", &PingResponse::Message), JSONField("timestamp", &PingResponse::Timestamp),
      JSONField("friendlyName", &PingResponse::FriendlyName), JSONField("crontabUpdate", &PingResponse::CrontabUpdate));
};

template <>
struct JSONRecord<UpdateResponse> {
  static constexpr std::string_view Name = "UpdateResponse";
  static constexpr auto Members = std::make_tuple(JSONField("message", &UpdateResponse::Message),
                                                  JSONField("packagesProcessed", &UpdateResponse::PackagesProcessed),
                                                  JSONField("updatesAvailable", &UpdateResponse::UpdatesAvailable),
                                                  JSONField("securityUpdates", &UpdateResponse::SecurityUpdates),
                                                  JSONField("autoUpdate", &UpdateResponse::AutoUpdate),
                                                  JSONField("crontabUpdate", &UpdateResponse::CrontabUpdate));
};

template <>
struct JSONRecord<UpdateIntervalResponse> {
  static constexpr std::string_view Name = "UpdateIntervalResponse";
  static constexpr auto Members = std::make_tuple(JSONField("updateInterval", &UpdateIntervalResponse::UpdateInterval));
};

}  // namespace kestrune::models
