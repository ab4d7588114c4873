/*
 * Records for the Docker inventory, its upload, the server's reply and container status messages,
 * each paired with its JSON keys. The structs are plain data; a JSONRecord specialisation lists a
 * struct's member pointers with their keys, and Omit::WhenEmpty marks the keys that may be left
 * out. DockerData gathers the inventory lists, and DockerPayload derives from it and adds the
 * host's identity, so its key table repeats the inventory keys beside its own. A change to a
 * struct therefore needs a matching change in its table, and an inventory member needs one in both
 * tables.
 */
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/members.h"
#include "internal/utils/timezone.h"

namespace kestrune::models {

using StringMap = std::map<std::string, std::string>;

// The two times are optional, so an unknown time is distinct from the default instant of
// utils::Time, which is the Unix epoch.
struct DockerContainer {
  std::string ContainerID;
  std::string Name;
  std::string ImageName;
  std::string ImageTag;
  std::string ImageRepository;
  std::string ImageSource;
  std::string ImageID;
  std::string Status;
  std::string State;
  // A std::map, so keys are unique and iterate in sorted order, which gives equal containers the
  // same order of entries.
  StringMap Ports;
  std::optional<utils::Time> CreatedAt;
  std::optional<utils::Time> StartedAt;
  StringMap Labels;
  std::string NetworkMode;
  int RestartCount = 0;

  // The defaulted comparison covers each member, so a member added later takes part without a
  // change here.
  bool operator==(const DockerContainer&) const = default;
};

// One repository tag of an image.
struct DockerImage {
  std::string Repository;
  std::string Tag;
  std::string ImageID;
  std::string Source;
  std::int64_t SizeBytes = 0;
  // Unset when unknown; the key is then left out by its Omit::WhenEmpty mark.
  std::optional<utils::Time> CreatedAt;
  std::string Digest;
  StringMap Labels;

  bool operator==(const DockerImage&) const = default;
};

// SizeBytes is optional while RefCount is a plain count, so only the size can tell "not known"
// from zero.
struct DockerVolume {
  std::string VolumeID;
  std::string Name;
  std::string Driver;
  std::string Mountpoint;
  std::string Renderer;
  std::string Scope;
  StringMap Labels;
  StringMap Options;
  std::optional<utils::Time> CreatedAt;
  std::optional<std::int64_t> SizeBytes;  // a known size of 0 is written
  int RefCount = 0;

  bool operator==(const DockerVolume&) const = default;
};

// One address range of a network's IPAM section. Each of its keys is marked Omit::WhenEmpty, so an
// unset member leaves no key behind.
struct DockerIPAMConfig {
  std::string Subnet;
  std::string Gateway;
  std::string IPRange;
  StringMap AuxAddresses;

  bool operator==(const DockerIPAMConfig&) const = default;
};

// Held as an optional in DockerNetwork, which keeps "no IPAM section" apart from a section whose
// members are empty.
struct DockerIPAM {
  std::string Driver;
  std::vector<DockerIPAMConfig> Config;
  StringMap Options;

  bool operator==(const DockerIPAM&) const = default;
};

// The five flags have no omission mark in the key table, so a false is written out rather than
// being implied by a missing key.
struct DockerNetwork {
  std::string NetworkID;
  std::string Name;
  std::string Driver;
  std::string Scope;
  bool IPv6Enabled = false;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  bool ConfigOnly = false;
  StringMap Labels;
  std::optional<DockerIPAM> IPAM;
  std::optional<utils::Time> CreatedAt;
  int ContainerCount = 0;

  bool operator==(const DockerNetwork&) const = default;
};

// Defined for the server; the agent never produces one.
struct DockerImageUpdate {
  std::string Repository;
  std::string CurrentTag;
  std::string AvailableTag;
  std::string CurrentDigest;
  std::string AvailableDigest;
  std::string ImageID;

  bool operator==(const DockerImageUpdate&) const = default;
};

// Optional in DockerData, so an inventory can be built without any daemon details.
struct DockerDaemonInfo {
  std::string Version;
  std::string APIVersion;
  std::string OS;
  std::string Architecture;
  std::string KernelVersion;
  std::int64_t TotalMemory = 0;
  int NCPU = 0;

  bool operator==(const DockerDaemonInfo&) const = default;
};

// The inventory shared by DockerData's own JSON form and the upload body. Containers, Images and
// Updates keep their keys when empty, while Volumes, Networks and DaemonInfo may be left out. A
// new member must be added to the key tables of both DockerData and DockerPayload, because the
// payload's table does not pick up its base's entries.
struct DockerData {
  std::vector<DockerContainer> Containers;
  std::vector<DockerImage> Images;
  std::vector<DockerVolume> Volumes;
  std::vector<DockerNetwork> Networks;
  std::vector<DockerImageUpdate> Updates;
  std::optional<DockerDaemonInfo> DaemonInfo;

  bool operator==(const DockerData&) const = default;
};

// Body of the Docker upload: the inventory's members written into the object itself, then the
// host's identity. The credentials travel in the request headers only, so they have no key.
struct DockerPayload : DockerData {
  // Neither this nor APIKey appears in the payload's key table; adding an entry there would put
  // the credential in the body.
  std::string APIID;
  std::string APIKey;
  std::string Hostname;
  std::string MachineID;
  std::string AgentVersion;
};

// What the server answers to an upload. The counts start at 0, so a default-built response reports
// nothing received.
struct DockerResponse {
  std::string Message;
  int ContainersReceived = 0;
  int ImagesReceived = 0;
  int VolumesReceived = 0;
  int NetworksReceived = 0;
  int UpdatesFound = 0;

  bool operator==(const DockerResponse&) const = default;
};

// One container state change from the daemon's event stream, as sent to the server.
struct DockerStatusEvent {
  std::string Type;
  std::string ContainerID;
  std::string Name;
  std::string Image;
  std::string Status;
  // Not optional, unlike the times of the inventory records: an event is written with a timestamp
  // in every case, so it must be set before sending.
  utils::Time Timestamp;

  bool operator==(const DockerStatusEvent&) const = default;
};

// The "docker_status" message of the WebSocket channel. Its keys are those of a map, so the
// members are declared in ascending byte order of their keys (checked below).
struct DockerStatusMessage {
  // The outer fields stand beside the nested Event and are independent copies; nothing here keeps
  // the two in step, so whoever fills the message must set both.
  std::string ContainerID;
  DockerStatusEvent Event;
  std::string Name;
  std::string Status;
  utils::Time Timestamp;
  // Set by default, so a new message already carries its tag. It is declared last because "type"
  // sorts after the other keys.
  std::string Type = "docker_status";
};

// The in-memory result of one integration's collection; never sent as such, so it has no
// JSON form. Data holds the integration's own record (a DockerData) or nothing after a failure.
struct IntegrationData {
  std::string Name;
  bool Enabled = false;
  // std::any_cast must name exactly the stored type: a stored DockerData cannot be taken out as a
  // type it derives from or that derives from it. Check has_value() first, as it is empty after a
  // failure.
  std::any Data;
  utils::Time CollectedAt;
  double ExecutionTime = 0;
  std::string Error;
};

// A member pointer of the payload's DockerData part, as a member of the payload.
template <typename T>
constexpr T DockerPayload::*payloadMember(T DockerData::*member) {
  // &DockerPayload::Containers has the type of a DockerData member pointer, because the member is
  // declared in the base. The language converts such a pointer to the derived class implicitly,
  // and returning it does that here, so inherited and own members in the payload's table share one
  // owner type.
  return member;
}

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::DockerContainer> {
  using R = models::DockerContainer;
  static constexpr std::string_view Name = "DockerContainer";
  // Identity, image and state keys are unmarked, so an empty image tag still appears as an empty
  // string. Only the entries with Omit::WhenEmpty can vanish from the object.
  static constexpr auto Members = std::make_tuple(
      JSONField("container_id", &R::ContainerID), JSONField("name", &R::Name), JSONField("image_name", &R::ImageName),
      JSONField("image_tag", &R::ImageTag), JSONField("image_repository", &R::ImageRepository),
      JSONField("image_source", &R::ImageSource), JSONField("image_id", &R::ImageID), JSONField("status", &R::Status),
      JSONField("state", &R::State), JSONField("ports", &R::Ports, Omit::WhenEmpty),
      JSONField("created_at", &R::CreatedAt, Omit::WhenEmpty), JSONField("started_at", &R::StartedAt, Omit::WhenEmpty),
      JSONField("labels", &R::Labels, Omit::WhenEmpty), JSONField("network_mode", &R::NetworkMode, Omit::WhenEmpty),
      JSONField("restart_count", &R::RestartCount, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerImage> {
  using R = models::DockerImage;
  static constexpr std::string_view Name = "DockerImage";
  // size_bytes is unmarked here, so a size of 0 is written; in DockerVolume the same key is
  // marked, and the optional member draws the distinction instead.
  static constexpr auto Members = std::make_tuple(
      JSONField("repository", &R::Repository), JSONField("tag", &R::Tag), JSONField("image_id", &R::ImageID),
      JSONField("source", &R::Source), JSONField("size_bytes", &R::SizeBytes),
      JSONField("created_at", &R::CreatedAt, Omit::WhenEmpty), JSONField("digest", &R::Digest, Omit::WhenEmpty),
      JSONField("labels", &R::Labels, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerVolume> {
  using R = models::DockerVolume;
  static constexpr std::string_view Name = "DockerVolume";
  // Scope sits among the marked keys but is itself unmarked, so it is written even when the string
  // is empty.
  static constexpr auto Members = std::make_tuple(
      JSONField("volume_id", &R::VolumeID), JSONField("name", &R::Name), JSONField("driver", &R::Driver),
      JSONField("mountpoint", &R::Mountpoint, Omit::WhenEmpty), JSONField("renderer", &R::Renderer, Omit::WhenEmpty),
      JSONField("scope", &R::Scope), JSONField("labels", &R::Labels, Omit::WhenEmpty),
      JSONField("options", &R::Options, Omit::WhenEmpty), JSONField("created_at", &R::CreatedAt, Omit::WhenEmpty),
      JSONField("size_bytes", &R::SizeBytes, Omit::WhenEmpty), JSONField("ref_count", &R::RefCount, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerIPAMConfig> {
  using R = models::DockerIPAMConfig;
  static constexpr std::string_view Name = "DockerIPAMConfig";
  // Every key is marked, so only the parts that are set show up.
  static constexpr auto Members = std::make_tuple(JSONField("subnet", &R::Subnet, Omit::WhenEmpty),
                                                  JSONField("gateway", &R::Gateway, Omit::WhenEmpty),
                                                  JSONField("ip_range", &R::IPRange, Omit::WhenEmpty),
                                                  JSONField("aux_addresses", &R::AuxAddresses, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerIPAM> {
  using R = models::DockerIPAM;
  static constexpr std::string_view Name = "DockerIPAM";
  static constexpr auto Members = std::make_tuple(JSONField("driver", &R::Driver, Omit::WhenEmpty),
                                                  JSONField("config", &R::Config, Omit::WhenEmpty),
                                                  JSONField("options", &R::Options, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerNetwork> {
  using R = models::DockerNetwork;
  static constexpr std::string_view Name = "DockerNetwork";
  // The boolean keys carry no mark on purpose of keeping false visible; container_count is marked,
  // unlike them.
  static constexpr auto Members = std::make_tuple(
      JSONField("network_id", &R::NetworkID), JSONField("name", &R::Name), JSONField("driver", &R::Driver),
      JSONField("scope", &R::Scope), JSONField("ipv6_enabled", &R::IPv6Enabled), JSONField("internal", &R::Internal),
      JSONField("attachable", &R::Attachable), JSONField("ingress", &R::Ingress),
      JSONField("config_only", &R::ConfigOnly), JSONField("labels", &R::Labels, Omit::WhenEmpty),
      JSONField("ipam", &R::IPAM, Omit::WhenEmpty), JSONField("created_at", &R::CreatedAt, Omit::WhenEmpty),
      JSONField("container_count", &R::ContainerCount, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerImageUpdate> {
  using R = models::DockerImageUpdate;
  static constexpr std::string_view Name = "DockerImageUpdate";
  static constexpr auto Members =
      std::make_tuple(JSONField("repository", &R::Repository), JSONField("current_tag", &R::CurrentTag),
                      JSONField("available_tag", &R::AvailableTag), JSONField("current_digest", &R::CurrentDigest),
                      JSONField("available_digest", &R::AvailableDigest), JSONField("image_id", &R::ImageID));
};

template <>
struct JSONRecord<models::DockerDaemonInfo> {
  using R = models::DockerDaemonInfo;
  static constexpr std::string_view Name = "DockerDaemonInfo";
  static constexpr auto Members = std::make_tuple(
      JSONField("version", &R::Version), JSONField("api_version", &R::APIVersion), JSONField("os", &R::OS),
      JSONField("architecture", &R::Architecture), JSONField("kernel_version", &R::KernelVersion),
      JSONField("total_memory", &R::TotalMemory), JSONField("ncpu", &R::NCPU));
};

template <>
struct JSONRecord<models::DockerData> {
  using R = models::DockerData;
  static constexpr std::string_view Name = "DockerData";
  // Keep the keys, their order and their omission marks the same as in the table of DockerPayload,
  // which lists these six again.
  static constexpr auto Members = std::make_tuple(
      JSONField("containers", &R::Containers), JSONField("images", &R::Images),
      JSONField("volumes", &R::Volumes, Omit::WhenEmpty), JSONField("networks", &R::Networks, Omit::WhenEmpty),
      JSONField("updates", &R::Updates), JSONField("daemon_info", &R::DaemonInfo, Omit::WhenEmpty));
};

template <>
struct JSONRecord<models::DockerPayload> {
  using R = models::DockerPayload;
  using D = models::DockerData;
  static constexpr std::string_view Name = "DockerPayload";
  // The first six entries mirror DockerData's table through payloadMember, which places the
  // inventory at the top level of the body instead of under a nested key. The three identity keys
  // follow.
  static constexpr auto Members =
      std::make_tuple(JSONField("containers", models::payloadMember(&D::Containers)),
                      JSONField("images", models::payloadMember(&D::Images)),
                      JSONField("volumes", models::payloadMember(&D::Volumes), Omit::WhenEmpty),
                      JSONField("networks", models::payloadMember(&D::Networks), Omit::WhenEmpty),
                      JSONField("updates", models::payloadMember(&D::Updates)),
                      JSONField("daemon_info", models::payloadMember(&D::DaemonInfo), Omit::WhenEmpty),
                      JSONField("hostname", &R::Hostname), JSONField("machine_id", &R::MachineID),
                      JSONField("agent_version", &R::AgentVersion));
};

template <>
struct JSONRecord<models::DockerResponse> {
  using R = models::DockerResponse;
  static constexpr std::string_view Name = "DockerResponse";
  // The "_received" counts and updates_found are separate keys, one for each count member.
  static constexpr auto Members = std::make_tuple(
      JSONField("message", &R::Message), JSONField("containers_received", &R::ContainersReceived),
      JSONField("images_received", &R::ImagesReceived), JSONField("volumes_received", &R::VolumesReceived),
      JSONField("networks_received", &R::NetworksReceived), JSONField("updates_found", &R::UpdatesFound));
};

template <>
struct JSONRecord<models::DockerStatusEvent> {
  using R = models::DockerStatusEvent;
  static constexpr std::string_view Name = "DockerStatusEvent";
  static constexpr auto Members = std::make_tuple(
      JSONField("type", &R::Type), JSONField("container_id", &R::ContainerID), JSONField("name", &R::Name),
      JSONField("image", &R::Image), JSONField("status", &R::Status), JSONField("timestamp", &R::Timestamp));
};

template <>
struct JSONRecord<models::DockerStatusMessage> {
  using R = models::DockerStatusMessage;
  static constexpr std::string_view Name = "DockerStatusMessage";
  // The order of these entries is the order of the keys in the output, so a new key must go in at
  // its sorted place rather than at the end.
  static constexpr auto Members = std::make_tuple(
      JSONField("container_id", &R::ContainerID), JSONField("event", &R::Event), JSONField("name", &R::Name),
      JSONField("status", &R::Status), JSONField("timestamp", &R::Timestamp), JSONField("type", &R::Type));
};

namespace docker_detail {
// Compares each key with its right neighbour, so N keys need the indices 0 to N-2. The comparison
// is strict, which makes a repeated key fail as well.
template <typename Tuple, std::size_t... I>
constexpr bool keysAscending(const Tuple& members, std::index_sequence<I...>) {
  return ((std::get<I>(members).Key < std::get<I + 1>(members).Key) && ...);
}
}  // namespace docker_detail

// Five indices cover the five neighbouring pairs of the six keys, from container_id < event to
// timestamp < type. Raise the number with each added member, or the last pair goes unchecked; a
// number too large does not compile, since std::get would pass the end of the tuple.
static_assert(docker_detail::keysAscending(JSONRecord<models::DockerStatusMessage>::Members,
                                           std::make_index_sequence<5>{}),
              "map keys are written in ascending byte order");

}  // namespace kestrune::json
