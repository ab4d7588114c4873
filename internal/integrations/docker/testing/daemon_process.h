#pragma once

// A private Docker daemon for end-to-end tests and benchmarks: its own data, exec root and
// socket, no bridge and no firewall rules, stopped by its PID.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::docker::testing {

class DockerDaemon {
 public:
  // The error says why no daemon could be had here (for GTEST_SKIP), quoting the daemon.
  static utils::Result<std::unique_ptr<DockerDaemon>> Start();
  DockerDaemon(const DockerDaemon&) = delete;
  DockerDaemon& operator=(const DockerDaemon&) = delete;
  ~DockerDaemon();

  // "unix://<socket>", for DOCKER_HOST.
  std::string Host() const { return "unix://" + socket_; }
  const std::string& Socket() const { return socket_; }

  utils::Status Stop();
  utils::Status Restart();
  // /usr/bin/docker (not whatever docker comes first on PATH) against this daemon.
  utils::Result<std::string> CLI(const std::vector<std::string>& args) const;
  // Imports busybox-static as local/busybox:1.35, also tagged local/busybox:stable.
  utils::Status ImportBusybox() const;
  // Starts and removes a busybox container (after ImportBusybox). Where this host cannot start
  // containers at all (inside a container, with read-only cgroups), the error quotes the
  // daemon's own reason, for GTEST_SKIP.
  utils::Status RunsContainers() const;
  // Takes a created container through start, pause, unpause, kill, start, stop and removal.
  // Returns a time after all of it for "events --until" (whole seconds), once that has passed.
  utils::Result<std::string> CycleContainer(const std::string& name) const;

 private:
  DockerDaemon() = default;
  utils::Status launch();

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace kestrune::docker::testing
