// The Docker Engine API's answers and event stream: the stream cut anywhere splits into the
// same values as when read whole, none over the limit; each value is read as an event (turned
// into a status message) and as each listing the inventory reads, and what comes out encodes.
//
// Input: one byte choosing the size of the stream's pieces, then the stream.

#include "fuzz/fuzz_common.h"
#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

using namespace kestrune;

namespace {

constexpr std::size_t kMaxValue = 4096;

std::vector<std::string> split(std::string_view stream, std::size_t piece) {
  docker::JSONStreamSplitter splitter(kMaxValue);
  std::vector<std::string> values;
  const auto onValue = [&](std::string_view value) {
    fuzz::Check(!value.empty() && value.size() <= kMaxValue, "value empty or over the limit", value);
    values.emplace_back(value);
  };
  const auto onSkipped = [&] { values.emplace_back("<skipped>"); };
  for (std::size_t at = 0; at < stream.size(); at += piece) splitter.Feed(stream.substr(at, piece), onValue, onSkipped);
  return values;
}

template <typename Listing, typename Convert>
void listing(std::string_view text, Convert convert) {
  auto decoded = models::DecodeJSON<Listing>(text);
  if (decoded.Ok()) fuzz::MustEncode(convert(decoded.Value()), "converted listing does not encode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);
  const std::vector<std::string> values = split(stream, stream.size() + 1);
  fuzz::Check(split(stream, piece) == values, "pieces split differently from the whole stream", stream);

  static utils::Logger& logger = fuzz::QuietLogger();
  static auto integration = docker::New(logger);
  integrations::EventQueue queue(integrations::kEventQueueCapacity);
  for (const auto& value : values) {
    if (auto event = models::DecodeJSON<docker::APIEvent>(value); event.Ok()) {
      integration->handleContainerEvent(event.Value(), queue);
      while (auto status = queue.TryTake()) {
        fuzz::Check(status->Status == docker::mapActionToStatus(event.Value().Action), "status word", value);
        fuzz::MustEncode(docker::statusMessage(*status), "status message does not encode");
      }
    }
    listing<std::vector<docker::APIContainer>>(value, [](const auto& containers) {
      std::vector<models::DockerContainer> out;
      for (const auto& container : containers) out.push_back(docker::convertContainer(container));
      return out;
    });
    listing<std::vector<docker::APIImage>>(value, [](const auto& images) { return docker::convertImages(images); });
    listing<docker::APIVolumeList>(value, [](const auto& list) { return docker::convertVolumes(list.Volumes, std::nullopt); });
    listing<std::vector<docker::APINetwork>>(value, [](const auto& networks) {
      std::vector<models::DockerNetwork> out;
      for (const auto& network : networks) out.push_back(docker::convertNetwork(network));
      return out;
    });
  }
  return 0;
}
