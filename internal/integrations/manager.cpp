/*
 * Keeps the registered integrations and runs the usable ones side by side. CollectAll takes the
 * list from DiscoverIntegrations, gives each integration its own thread and gathers the records by
 * name, with failedCollection turning an error into a record. GetRealtimeIntegrations picks the
 * ones that can stream events. mu_ guards the list: Register holds it alone, the readers share it.
 */
#include "internal/integrations/manager.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/utils/timezone.h"

namespace kestrune::integrations {

Manager NewManager(utils::Logger& logger, const Settings& settings) { return Manager(logger, settings); }

void Manager::Register(std::shared_ptr<Integration> integration) {
  std::unique_lock lock(mu_);
  logger_->Debug("Registered integration", {{"integration", integration->Name()}});
  integrations_.push_back(std::move(integration));
}

std::vector<std::shared_ptr<Integration>> Manager::DiscoverIntegrations() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Integration>> found;
  for (const auto& integration : integrations_) {
    const std::string name = integration->Name();
    // The probe runs before the setting is looked at, so a disabled integration is asked too. mu_
    // is held meanwhile, so Register waits until the probes are done.
    if (!integration->IsAvailable()) {
      logger_->Debug("✗ Integration not available", {{"integration", name}});
      continue;
    }
    if (!settings_->IsIntegrationEnabled(name)) {
      logger_->Debug("✗ Integration disabled in config", {{"integration", name}});
      continue;
    }
    found.push_back(integration);
    logger_->Info("✓ Integration discovered", {{"integration", name}});
  }
  // std::sort is not stable, so integrations of equal priority may come out in another order than
  // they were registered.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->Priority() < b->Priority(); });
  return found;
}

models::IntegrationData failedCollection(const std::string& name, const utils::Error& error,
                                         std::chrono::steady_clock::time_point start) {
  models::IntegrationData data;
  data.Name = name;
  data.Enabled = true;
  data.CollectedAt = utils::GetCurrentTimeUTC();
  // Seconds with a fraction: 1500 ms becomes 1.5.
  data.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  data.Error = error.Message();
  return data;
}

std::map<std::string, models::IntegrationData> Manager::CollectAll(const utils::Context& ctx) {
  const auto discovered = DiscoverIntegrations();
  if (discovered.empty()) {
    logger_->Debug("No integrations available for collection");
    return {};
  }
  std::map<std::string, models::IntegrationData> results;
  std::mutex resultsMu;
  logger_->Info("Collecting data from integrations...", {{"count", discovered.size()}});
  {
    // The tasks are joined when this block ends, so none outlives the call.
    std::vector<std::jthread> tasks;
    tasks.reserve(discovered.size());
    for (const auto& integration : discovered) {
      // integration is copied, so the thread holds its own share; the rest is captured by
      // reference, which works because the join comes before those variables go.
      tasks.emplace_back([&, integration] {
        const std::string name = integration->Name();
        logger_->Debug("Starting collection", {{"integration", name}});
        const auto start = std::chrono::steady_clock::now();
        auto collected = integration->Collect(ctx);
        models::IntegrationData record;
        if (!collected.Ok()) {
          logger_->Warn("Integration collection failed", {{"integration", name}, {"error", collected.Err()}});
          record = failedCollection(name, collected.Err(), start);
        } else {
          record = std::move(collected).Value();
          logger_->Info("Integration collection completed",
                        {{"integration", name}, {"execution_time", record.ExecutionTime}});
        }
        // Held only for the store, so the collections themselves run in parallel. Two integrations
        // with the same name share a key, and the record stored last stays.
        std::lock_guard guard(resultsMu);
        results[name] = std::move(record);
      });
    }
  }
  return results;
}

std::vector<std::shared_ptr<RealtimeIntegration>> Manager::GetRealtimeIntegrations() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<RealtimeIntegration>> found;
  for (const auto& integration : integrations_) {
    // Availability is not checked here, unlike in DiscoverIntegrations.
    if (!integration->SupportsRealtime()) continue;
    const std::string name = integration->Name();
    if (!settings_->IsIntegrationEnabled(name)) {
      logger_->Debug("✗ Realtime integration disabled in config", {{"integration", name}});
      continue;
    }
    // An integration that reports realtime support without deriving from RealtimeIntegration casts
    // to null and is left out without a log line.
    if (auto realtime = std::dynamic_pointer_cast<RealtimeIntegration>(integration)) found.push_back(realtime);
  }
  return found;
}

}  // namespace kestrune::integrations
