/*
 * Merges two daemon answers into volume records: the volume list, which is required, and the disk
 * usage report, which only adds sizes. collectVolumes fetches both and passes them to
 * convertVolumes; when the report fails, the volumes are still returned, without sizes.
 */
#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

namespace kestrune::docker {

std::vector<models::DockerVolume> convertVolumes(const std::vector<APIVolume>& volumes,
                                                 const std::optional<APIDiskUsage>& usage) {
  std::map<std::string, std::int64_t> sizes;
  if (usage) {
    for (const auto& volume : usage->Volumes) {
      // A volume without usage data gets no entry here, so its SizeBytes is not written.
      if (volume.UsageData) sizes[volume.Name] = volume.UsageData->Size;
    }
  }
  std::vector<models::DockerVolume> converted;
  converted.reserve(volumes.size());
  for (const auto& volume : volumes) {
    models::DockerVolume entry;
    // The name doubles as the ID, and it is also the key that joins a volume to its size.
    entry.VolumeID = volume.Name;
    entry.Name = volume.Name;
    entry.Driver = volume.Driver;
    entry.Mountpoint = volume.Mountpoint;
    if (const auto type = volume.Options.find("type"); type != volume.Options.end()) entry.Renderer = type->second;
    entry.Scope = volume.Scope;
    entry.Labels = volume.Labels;
    entry.Options = volume.Options;
    if (!volume.CreatedAt.empty()) {
      utils::Time created;
      const json::detail::Path path{nullptr, "CreatedAt"};
      // A time that does not parse leaves CreatedAt alone; the volume is kept.
      if (json::detail::decodeTime(volume.CreatedAt, created, path).Ok()) entry.CreatedAt = created;
    }
    if (const auto size = sizes.find(volume.Name); size != sizes.end()) entry.SizeBytes = size->second;
    // A negative count is taken as unknown and not copied.
    if (volume.UsageData && volume.UsageData->RefCount >= 0) {
      entry.RefCount = static_cast<int>(volume.UsageData->RefCount);
    }
    converted.push_back(std::move(entry));
  }
  return converted;
}

utils::Result<std::vector<models::DockerVolume>> Integration::collectVolumes(const utils::Context& ctx) {
  auto listed = get<APIVolumeList>(ctx, "/volumes");
  if (!listed.Ok()) return utils::Wrap("failed to list volumes", listed.Err());
  std::optional<APIDiskUsage> usage;
  if (auto report = get<APIDiskUsage>(ctx, "/system/df"); report.Ok()) {
    usage = std::move(report).Value();
  } else {
    logger_->Debug("Failed to get disk usage (volume sizes unavailable)", {{"error", report.Err()}});
  }
  return convertVolumes(listed.Value().Volumes, usage);
}

}  // namespace kestrune::docker
