#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/utils/host.h"
#include "internal/utils/result.h"
#include "pkg/models/config.h"

namespace kestrune::config {

inline constexpr const char* kDefaultConfigFile = "/etc/kestrune/config.yml";

// Owns the configuration and credentials files. Loads publish whole new values under a
// lock and readers get copies, so the service's tasks can read while a load replaces them.
class Manager {
 public:
  Manager();
  // Both files read and written through host, so tests can keep them under a fixture root.
  explicit Manager(const utils::Host& host);

  static std::unique_ptr<Manager> New();

  models::Config GetConfig() const;
  // Changes the in-memory configuration; the caller saves with SaveConfig.
  void UpdateConfig(const std::function<void(models::Config&)>& change);
  std::optional<models::Credentials> GetCredentials() const;
  std::string GetConfigFile() const;
  void SetConfigFile(std::string path);

  utils::Status LoadConfig();
  utils::Status LoadCredentials();
  utils::Status SaveConfig();
  utils::Status SaveCredentials(const std::string& apiID, const std::string& apiKey);
  utils::Status setupDirectories();

  bool IsIntegrationEnabled(const std::string& name) const;
  void SetIntegrationEnabled(const std::string& name, bool enabled);

 private:
  const utils::Host& host_;
  mutable std::mutex mu_;
  models::Config config_;
  std::optional<models::Credentials> credentials_;
  std::string configFile_;
};

// The YAML text SaveConfig writes: sorted keys, 4-space nesting, "integrations" only when set.
std::string encodeConfig(const models::Config& config);
// Applies a YAML document's keys over config (keys matched without regard to case). The
// members that converted keep their new values even when another fails. Text that is not a
// YAML mapping fails with ErrorKind::Malformed, a value that does not convert with Other.
utils::Status decodeConfig(const std::string& text, models::Config& config);
utils::Status decodeCredentials(const std::string& text, models::Credentials& credentials);

}  // namespace kestrune::config
