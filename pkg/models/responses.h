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

  // Timestamps compare as text, so 10:00Z and 10:00+00:00 are unequal though they name the same
  // time.
  bool operator==(const PingResponse&) const = default;
};

struct UpdateResponse {
  std::string Message;
  int PackagesProcessed = 0;
  int UpdatesAvailable = 0;
  int SecurityUpdates = 0;
  // Starts without a value, so a default-built response requests no agent update.
  std::optional<AutoUpdateInfo> AutoUpdate;
  std::optional<CrontabUpdateInfo> CrontabUpdate;

  bool operator==(const UpdateResponse&) const = default;
};

struct UpdateIntervalResponse {
  // Zero is also the default, so a value of 0 can't be told from an interval that was never set.
  int UpdateInterval = 0;  // minutes

  bool operator==(const UpdateIntervalResponse&) const = default;
};

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::CrontabUpdateInfo> {
  static constexpr std::string_view Name = "CrontabUpdateInfo";
  static constexpr auto Members = std::make_tuple(JSONField("shouldUpdate", &models::CrontabUpdateInfo::ShouldUpdate),
                                                  JSONField("message", &models::CrontabUpdateInfo::Message),
                                                  JSONField("command", &models::CrontabUpdateInfo::Command));
};

template <>
struct JSONRecord<models::AutoUpdateInfo> {
  static constexpr std::string_view Name = "AutoUpdateInfo";
  static constexpr auto Members = std::make_tuple(JSONField("shouldUpdate", &models::AutoUpdateInfo::ShouldUpdate),
                                                  JSONField("latestVersion", &models::AutoUpdateInfo::LatestVersion),
                                                  JSONField("currentVersion", &models::AutoUpdateInfo::CurrentVersion),
                                                  JSONField("message", &models::AutoUpdateInfo::Message));
};

template <>
struct JSONRecord<models::PingResponse> {
  static constexpr std::string_view Name = "PingResponse";
  static constexpr auto Members = std::make_tuple(JSONField("message", &models::PingResponse::Message),
                                                  JSONField("timestamp", &models::PingResponse::Timestamp),
                                                  JSONField("friendlyName", &models::PingResponse::FriendlyName),
                                                  JSONField("crontabUpdate", &models::PingResponse::CrontabUpdate));
};

template <>
struct JSONRecord<models::UpdateResponse> {
  static constexpr std::string_view Name = "UpdateResponse";
  static constexpr auto Members =
      std::make_tuple(JSONField("message", &models::UpdateResponse::Message),
                      JSONField("packagesProcessed", &models::UpdateResponse::PackagesProcessed),
                      JSONField("updatesAvailable", &models::UpdateResponse::UpdatesAvailable),
                      JSONField("securityUpdates", &models::UpdateResponse::SecurityUpdates),
                      JSONField("autoUpdate", &models::UpdateResponse::AutoUpdate),
                      JSONField("crontabUpdate", &models::UpdateResponse::CrontabUpdate));
};

template <>
struct JSONRecord<models::UpdateIntervalResponse> {
  static constexpr std::string_view Name = "UpdateIntervalResponse";
  static constexpr auto Members =
      std::make_tuple(JSONField("updateInterval", &models::UpdateIntervalResponse::UpdateInterval));
};

}  // namespace kestrune::json
