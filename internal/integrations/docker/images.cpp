#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

namespace kestrune::docker {
namespace {

// The digest of the first repository digest ("name@sha256:..."), without its algorithm.
std::string imageDigest(const APIImage& image) {
  if (image.RepoDigests.empty()) return "";
  const std::string& first = image.RepoDigests.front();
  const auto at = first.find('@');
  if (at == std::string::npos) return "";
  const auto end = first.find('@', at + 1);
  // For "nginx@sha256:ab" the part after the "@" is "sha256:ab"; a second "@" would end it.
  return trimSHA256(std::string_view(first).substr(at + 1, end == std::string::npos ? end : end - at - 1));
}

}  // namespace

std::vector<models::DockerImage> convertImages(const std::vector<APIImage>& images) {
  std::vector<models::DockerImage> converted;
  for (const auto& image : images) {
    if (image.RepoTags.empty()) continue;
    const std::string digest = imageDigest(image);
    for (const auto& repoTag : image.RepoTags) {
      if (repoTag == "<none>:<none>") continue;
      ImageName name = parseImageName(repoTag);
      models::DockerImage entry;
      // This reads the name, so it must come before the next line moves it away.
      entry.Source = !image.RepoDigests.empty() && !digest.empty() ? determineImageSource(name.Name) : "local";
      entry.Repository = std::move(name.Name);
      entry.Tag = std::move(name.Tag);
      entry.ImageID = trimSHA256(image.Id);
      entry.SizeBytes = image.Size;
      // Without a positive creation time the field keeps its default.
      if (image.Created > 0) entry.CreatedAt = localTimeFromUnix(image.Created);
      entry.Digest = digest;
      entry.Labels = image.Labels;
      converted.push_back(std::move(entry));
    }
  }
  return converted;
}

utils::Result<std::vector<models::DockerImage>> Integration::collectImages(const utils::Context& ctx) {
  auto listed = get<std::vector<APIImage>>(ctx, "/images/json");
  if (!listed.Ok()) return utils::Wrap("failed to list images", listed.Err());
  return convertImages(listed.Value());
}

}  // namespace kestrune::docker
