#pragma once

#include <cstdint>
#include <string>

#include "internal/json/members.h"

namespace kestrune::models {

// One message the server pushes over the control channel. Every member is optional.
struct ControlMessage {
  std::string Type;
  std::int32_t UpdateInterval = 0;  // minutes; the range of the service's interval
  std::string Version;
  bool Force = false;
  std::string Message;
  std::string Integration;
  bool Enabled = false;

  bool operator==(const ControlMessage&) const = default;
};

}  // namespace kestrune::models

namespace kestrune::json {

template <>
struct JSONRecord<models::ControlMessage> {
  using R = models::ControlMessage;
  static constexpr std::string_view Name = "ControlMessage";
  static constexpr auto Members = std::make_tuple(
      JSONField("type", &R::Type), JSONField("update_interval", &R::UpdateInterval), JSONField("version", &R::Version),
      JSONField("force", &R::Force), JSONField("message", &R::Message), JSONField("integration", &R::Integration),
      JSONField("enabled", &R::Enabled));
};

}  // namespace kestrune::json
