// The Docker Engine API's answers and event stream: the stream cut anywhere reads as the same
// events and errors as when read whole, each kept text within the limit; each event becomes a
// status message, the whole input is read as each listing the inventory reads, and what comes
// out encodes.
//
// Input: one byte choosing the size of the stream's pieces, then the stream.

#include "fuzz/fuzz_common.h"
#include "internal/integrations/docker/api_json.h"
#include "internal/integrations/docker/docker.h"

using namespace kestrune;

namespace {

constexpr std::size_t kMaxText = 256;

std::vector<docker::APIEvent> read(std::string_view stream, std::size_t piece, std::vector<std::string>& outcomes) {
  std::vector<docker::APIEvent> events;
  docker::EventReader::Handlers handlers;
  handlers.OnEvent = [&](docker::APIEvent event) {
    for (const std::string* text : {&event.Type, &event.Action, &event.Actor.ID}) {
      fuzz::Check(text->size() <= kMaxText, "kept text over the limit", *text);
    }
    fuzz::Check(event.Actor.Attributes.size() <= 2, "attributes other than name and image kept", stream);
    outcomes.push_back("event " + event.Type + "/" + event.Action + "/" + event.Actor.ID + "/" +
                       std::to_string(event.TimeNano));
    events.push_back(std::move(event));
  };
  handlers.OnUndecodable = [&](const utils::Error& error) { outcomes.push_back("bad " + error.Message()); };
  docker::EventReader reader(std::move(handlers), kMaxText);
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.Feed(stream.substr(at, piece));
  return events;
}

template <typename Listing, typename Convert>
void listing(std::string_view text, Convert convert) {
  auto decoded = json::DecodeJSON<Listing>(text);
  if (decoded.Ok()) fuzz::MustEncode(convert(decoded.Value()), "converted listing does not encode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);
  std::vector<std::string> whole;
  std::vector<std::string> cut;
  const std::vector<docker::APIEvent> events = read(stream, stream.size() + 1, whole);
  (void)read(stream, piece, cut);
  fuzz::Check(cut == whole, "pieces read differently from the whole stream", stream);

  static utils::Logger& logger = fuzz::QuietLogger();
  static auto integration = docker::New(logger);
  integrations::EventQueue queue(integrations::kEventQueueCapacity);
  for (const auto& event : events) {
    integration->handleContainerEvent(event, queue);
    while (auto status = queue.TryTake()) {
      fuzz::Check(status->Status == docker::mapActionToStatus(event.Action), "status word", stream);
      fuzz::MustEncode(docker::statusMessage(*status), "status message does not encode");
    }
  }
  listing<std::vector<docker::APIContainer>>(stream, [](const auto& containers) {
    std::vector<models::DockerContainer> out;
    for (const auto& container : containers) out.push_back(docker::convertContainer(container));
    return out;
  });
  listing<std::vector<docker::APIImage>>(stream, [](const auto& images) { return docker::convertImages(images); });
  listing<docker::APIVolumeList>(stream,
                                 [](const auto& list) { return docker::convertVolumes(list.Volumes, std::nullopt); });
  listing<std::vector<docker::APINetwork>>(stream, [](const auto& networks) {
    std::vector<models::DockerNetwork> out;
    for (const auto& network : networks) out.push_back(docker::convertNetwork(network));
    return out;
  });
  return 0;
}
