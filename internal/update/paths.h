#pragma once

// The files and names that the self-update, its restart and its watch share with the service
// and the package's scripts.

#include <string>
#include <string_view>

namespace kestrune::update {

inline constexpr const char* kServiceName = "kestrune-agent";

// The run-time directory of the agent: on the tmpfs that every boot starts empty, writable when
// /usr is not, and removed with the package on purge.
inline constexpr std::string_view kRunDirectory = "/run/kestrune-agent";
// A file of the run-time directory: "update.lock" (two updates never interleave), "started"
// (the service's finished start-up: version and process ID), "exited" (a service that ended
// before finishing it), "update-watch" (the watch an update asks for), "update-watch.pid" (the
// watcher), "rolled-back" (the notice the restored service logs once).
std::string runFile(std::string_view name);

// An empty file whose time is the last replacement's; it blocks updates for five minutes.
inline constexpr const char* kUpdateMarker = "/etc/kestrune/.last_update_timestamp";
// The versions whose start failed here and were rolled back; no later update installs them.
inline constexpr const char* kFailedUpdate = "/etc/kestrune/.failed_update";
inline constexpr const char* kRestartHelper = "/etc/kestrune/kestrune-restart-helper.sh";
// The transient unit the watcher runs in under systemd: outside the service's control group,
// so the restart it watches does not end it.
inline constexpr const char* kWatcherUnit = "kestrune-agent-update-watch";

}  // namespace kestrune::update
