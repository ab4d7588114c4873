#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/integrations/integration.h"
#include "internal/utils/logger.h"

namespace kestrune::integrations {

// Keeps the registered integrations, decides which take part, and runs their collections.
class Manager {
 public:
  explicit Manager(utils::Logger& logger) : logger_(&logger) {}

  void Register(std::shared_ptr<Integration> integration);
  void SetEnabledChecker(std::function<bool(const std::string&)> checker);
  // Available and enabled integrations, by ascending priority.
  std::vector<std::shared_ptr<Integration>> DiscoverIntegrations();
  // Runs every discovered integration's Collect at the same time; returns when all ended.
  std::map<std::string, models::IntegrationData> CollectAll(const client::Context& ctx);
  // Enabled integrations that can stream, in registration order (not probed).
  std::vector<std::shared_ptr<RealtimeIntegration>> GetRealtimeIntegrations();

 private:
  std::vector<std::shared_ptr<Integration>> integrations_;
  utils::Logger* logger_;
  std::shared_mutex mu_;  // guards integrations_ and isEnabledChecker_
  std::function<bool(const std::string&)> isEnabledChecker_;
};

Manager NewManager(utils::Logger& logger);

// The failure record of a collection that started at start.
models::IntegrationData failedCollection(const std::string& name, const utils::Error& error,
                                         std::chrono::steady_clock::time_point start);

}  // namespace kestrune::integrations
