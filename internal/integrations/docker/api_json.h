/*
 * Gives the JSON decoder the shape of the Docker Engine API answers and defines the typed GET that
 * relies on it. Each JSONRecord specialization is a compile-time table that pairs JSON keys with
 * members of a docker record, and Integration::get sends a fetched body through DecodeJSON to fill
 * such a record. A specialization must be visible before the decoder is first instantiated for its
 * type, so code that calls get needs this header and not just docker.h.
 */
#pragma once

// How the Engine API answers map onto the records in docker.h: only the members listed here
// are read, everything else in an answer is skipped as it is parsed.

#include "internal/integrations/docker/docker.h"
#include "internal/json/json.h"

namespace kestrune::json {

// The pattern for all records below: R shortens the member pointers, and Members lists the pairs.
// A wrong member name does not compile, but a misspelled key does and then matches nothing in the
// answer.
template <>
struct JSONRecord<docker::APIPort> {
  using R = docker::APIPort;
  // The name of the C++ record, not a key found in the answer.
  static constexpr std::string_view Name = "APIPort";
  static constexpr auto Members = std::make_tuple(JSONField("IP", &R::IP), JSONField("PrivatePort", &R::PrivatePort),
                                                  JSONField("PublicPort", &R::PublicPort), JSONField("Type", &R::Type));
};
template <>
struct JSONRecord<docker::APIHostConfig> {
  using R = docker::APIHostConfig;
  static constexpr std::string_view Name = "APIHostConfig";
  // The host configuration is reduced to this one member; to read another, add it both to the
  // record in docker.h and here.
  static constexpr auto Members = std::make_tuple(JSONField("NetworkMode", &R::NetworkMode));
};
template <>
struct JSONRecord<docker::APIContainer> {
  using R = docker::APIContainer;
  static constexpr std::string_view Name = "APIContainer";
  // The keys keep the API's own spelling, which is uneven: "Id" here, but "ImageID" two entries
  // on.
  static constexpr auto Members = std::make_tuple(
      JSONField("Id", &R::Id), JSONField("Names", &R::Names), JSONField("Image", &R::Image),
      JSONField("ImageID", &R::ImageID), JSONField("Created", &R::Created), JSONField("Ports", &R::Ports),
      JSONField("Labels", &R::Labels), JSONField("State", &R::State), JSONField("HostConfig", &R::HostConfig));
};
template <>
struct JSONRecord<docker::APIImage> {
  using R = docker::APIImage;
  static constexpr std::string_view Name = "APIImage";
  // Id, Created and Labels also occur in the container table, but each table stands alone, so a
  // change to one does not reach the other.
  static constexpr auto Members = std::make_tuple(
      JSONField("Id", &R::Id), JSONField("Created", &R::Created), JSONField("Size", &R::Size),
      JSONField("RepoTags", &R::RepoTags), JSONField("RepoDigests", &R::RepoDigests), JSONField("Labels", &R::Labels));
};
template <>
struct JSONRecord<docker::APIUsageData> {
  using R = docker::APIUsageData;
  static constexpr std::string_view Name = "APIUsageData";
  static constexpr auto Members = std::make_tuple(JSONField("Size", &R::Size), JSONField("RefCount", &R::RefCount));
};
template <>
struct JSONRecord<docker::APIVolume> {
  using R = docker::APIVolume;
  static constexpr std::string_view Name = "APIVolume";
  // The key "Name" refers to the volume's own name and has nothing to do with the constant above
  // it.
  static constexpr auto Members = std::make_tuple(
      JSONField("Name", &R::Name), JSONField("Driver", &R::Driver), JSONField("Mountpoint", &R::Mountpoint),
      JSONField("CreatedAt", &R::CreatedAt), JSONField("Labels", &R::Labels), JSONField("Options", &R::Options),
      JSONField("Scope", &R::Scope), JSONField("UsageData", &R::UsageData));
};
template <>
struct JSONRecord<docker::APIVolumeList> {
  using R = docker::APIVolumeList;
  static constexpr std::string_view Name = "APIVolumeList";
  // An answer that wraps its list in an object needs a record of its own, even for a single
  // member.
  static constexpr auto Members = std::make_tuple(JSONField("Volumes", &R::Volumes));
};
template <>
struct JSONRecord<docker::APIDiskUsage> {
  using R = docker::APIDiskUsage;
  static constexpr std::string_view Name = "APIDiskUsage";
  // Takes just the volumes from the disk usage answer. The key is the same as in APIVolumeList,
  // but the two records stay separate types, each for its own answer.
  static constexpr auto Members = std::make_tuple(JSONField("Volumes", &R::Volumes));
};
template <>
struct JSONRecord<docker::APIIPAMConfig> {
  using R = docker::APIIPAMConfig;
  static constexpr std::string_view Name = "APIIPAMConfig";
  // The values for one address range; the enclosing record is APIIPAM, which reads them under
  // "Config".
  static constexpr auto Members =
      std::make_tuple(JSONField("Subnet", &R::Subnet), JSONField("IPRange", &R::IPRange),
                      JSONField("Gateway", &R::Gateway), JSONField("AuxiliaryAddresses", &R::AuxiliaryAddresses));
};
template <>
struct JSONRecord<docker::APIIPAM> {
  using R = docker::APIIPAM;
  static constexpr std::string_view Name = "APIIPAM";
  static constexpr auto Members = std::make_tuple(JSONField("Driver", &R::Driver), JSONField("Options", &R::Options),
                                                  JSONField("Config", &R::Config));
};
template <>
struct JSONRecord<docker::APINetwork> {
  using R = docker::APINetwork;
  static constexpr std::string_view Name = "APINetwork";
  // The longest table here. The order of the entries need not follow the answer, since members are
  // named by key; what counts is that each key stands beside its own member.
  static constexpr auto Members = std::make_tuple(
      JSONField("Id", &R::Id), JSONField("Name", &R::Name), JSONField("Driver", &R::Driver),
      JSONField("Scope", &R::Scope), JSONField("EnableIPv6", &R::EnableIPv6), JSONField("Internal", &R::Internal),
      JSONField("Attachable", &R::Attachable), JSONField("Ingress", &R::Ingress),
      JSONField("ConfigOnly", &R::ConfigOnly), JSONField("Labels", &R::Labels), JSONField("IPAM", &R::IPAM),
      JSONField("Containers", &R::Containers));
};
template <>
struct JSONRecord<docker::APIInfo> {
  using R = docker::APIInfo;
  static constexpr std::string_view Name = "APIInfo";
  // A small part of what the daemon tells about itself: system, architecture, kernel, memory and
  // processor count.
  static constexpr auto Members = std::make_tuple(
      JSONField("OperatingSystem", &R::OperatingSystem), JSONField("Architecture", &R::Architecture),
      JSONField("KernelVersion", &R::KernelVersion), JSONField("MemTotal", &R::MemTotal), JSONField("NCPU", &R::NCPU));
};
template <>
struct JSONRecord<docker::APIVersion> {
  using R = docker::APIVersion;
  static constexpr std::string_view Name = "APIVersion";
  // Two separate versions: that of the engine and that of the API it speaks, the latter spelled
  // "ApiVersion" in the answer.
  static constexpr auto Members =
      std::make_tuple(JSONField("Version", &R::Version), JSONField("ApiVersion", &R::ApiVersion));
};
// A record without members, for answers whose content does not matter.
template <>
struct JSONRecord<docker::APINothing> {
  static constexpr std::string_view Name = "APINothing";
  // With an empty table no key is read into the record.
  static constexpr auto Members = std::make_tuple();
};

}  // namespace kestrune::json

namespace kestrune::docker {

// Fetches path and decodes the body into a T. T appears only in the return type, so callers have
// to name it, as in get<docker::APIInfo>(ctx, path). The body sits in the header because each T
// needs its own instantiation.
template <typename T>
utils::Result<T> Integration::get(const utils::Context& ctx, const std::string& path) {
  auto body = client_->Get(ctx, path);
  // Passed on as the client reported it, without the path added here.
  if (!body.Ok()) return body.Err();
  auto decoded = json::DecodeJSON<T>(body.Value());
  // A decoding error alone would not say which answer was malformed, so the request is put in
  // front of it: for the path "/info" the prefix is "GET /info".
  if (!decoded.Ok()) return utils::Wrap("GET " + path, decoded.Err());
  return decoded;
}

}  // namespace kestrune::docker
