#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/integrations/integration.h"
#include "internal/utils/logger.h"

namespace kestrune::integrations {

// What the manager asks of the agent's settings, at each question.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual bool IsIntegrationEnabled(const std::string& name) const = 0;
};

// The settings of the configuration file, read at each question so that a reload counts.
class ConfigSettings final : public Settings {
 public:
  explicit ConfigSettings(const config::Manager& config) : config_(&config) {}
  bool IsIntegrationEnabled(const std::string& name) const override { return config_->IsIntegrationEnabled(name); }

 private:
  const config::Manager* config_;
};

// Keeps the registered integrations, decides which take part, and runs their collections.
// settings must outlive the manager.
class Manager {
 public:
  Manager(utils::Logger& logger, const Settings& settings) : logger_(&logger), settings_(&settings) {}

  void Register(std::shared_ptr<Integration> integration);
  // Available and enabled integrations, by ascending priority.
  std::vector<std::shared_ptr<Integration>> DiscoverIntegrations();
  // Runs every discovered integration's Collect at the same time; returns when all ended.
  std::map<std::string, models::IntegrationData> CollectAll(const utils::Context& ctx);
  // Enabled integrations that can stream, in registration order (not probed).
  std::vector<std::shared_ptr<RealtimeIntegration>> GetRealtimeIntegrations();

 private:
  std::vector<std::shared_ptr<Integration>> integrations_;
  utils::Logger* logger_;
  const Settings* settings_;
  std::shared_mutex mu_;  // guards integrations_
};

Manager NewManager(utils::Logger& logger, const Settings& settings);

// The failure record of a collection that started at start.
models::IntegrationData failedCollection(const std::string& name, const utils::Error& error,
                                         std::chrono::steady_clock::time_point start);

}  // namespace kestrune::integrations
