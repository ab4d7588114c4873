#pragma once

// The server's version answer and what the agent learns about a downloaded build.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/json/members.h"

namespace kestrune::models {

struct ServerVersionInfo {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool HasUpdate = false;
  std::string LastChecked;
  std::vector<std::string> SupportedArchitectures;

  bool operator==(const ServerVersionInfo&) const = default;
};

// The downloaded executable is written to a file as it arrives, so the record carries its
// size and digest but never the bytes.
struct ServerVersionResponse {
  std::string Version;
  std::string Architecture;
  std::int64_t Size = 0;
  std::string Hash;
  std::string DownloadURL;

  bool operator==(const ServerVersionResponse&) const = default;
};

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::ServerVersionInfo> {
  static constexpr std::string_view Name = "ServerVersionInfo";
  static constexpr auto Members =
      std::make_tuple(JSONField("currentVersion", &models::ServerVersionInfo::CurrentVersion),
                      JSONField("latestVersion", &models::ServerVersionInfo::LatestVersion),
                      JSONField("hasUpdate", &models::ServerVersionInfo::HasUpdate),
                      JSONField("lastChecked", &models::ServerVersionInfo::LastChecked),
                      JSONField("supportedArchitectures", &models::ServerVersionInfo::SupportedArchitectures));
};

template <>
struct JSONRecord<models::ServerVersionResponse> {
  static constexpr std::string_view Name = "ServerVersionResponse";
  static constexpr auto Members = std::make_tuple(
      JSONField("version", &models::ServerVersionResponse::Version),
      JSONField("architecture", &models::ServerVersionResponse::Architecture),
      JSONField("size", &models::ServerVersionResponse::Size), JSONField("hash", &models::ServerVersionResponse::Hash),
      JSONField("downloadUrl", &models::ServerVersionResponse::DownloadURL));
};

}  // namespace kestrune::json
