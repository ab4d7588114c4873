#pragma once

#include <string>

#include "internal/utils/timezone.h"
#include "pkg/models/json_members.h"

namespace kestrune::models {

// One container state change from the daemon's event stream, as sent to the server.
struct DockerStatusEvent {
  std::string Type;
  std::string ContainerID;
  std::string Name;
  std::string Image;
  std::string Status;
  utils::Time Timestamp;

  bool operator==(const DockerStatusEvent&) const = default;
};

template <>
struct JSONRecord<DockerStatusEvent> {
  using R = DockerStatusEvent;
  static constexpr std::string_view Name = "DockerStatusEvent";
  static constexpr auto Members = std::make_tuple(
      JSONField("type", &R::Type), JSONField("container_id", &R::ContainerID), JSONField("name", &R::Name),
      JSONField("image", &R::Image), JSONField("status", &R::Status), JSONField("timestamp", &R::Timestamp));
};

}  // namespace kestrune::models
