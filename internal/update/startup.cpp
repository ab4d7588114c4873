/*
 * Leaves small records of how a start of the service went and passes on the news of an earlier
 * rollback. The records go through formatRecord into files named by runFile, and the notice comes
 * back through readRecord. None of the functions returns a status, so trouble with these files
 * never stops the service.
 */
#include "internal/update/startup.h"

#include <unistd.h>

#include "internal/update/paths.h"
#include "internal/update/record.h"
#include "internal/version/version.h"

namespace kestrune::update {

void markStartupFinished(utils::Logger& logger, const utils::Host& host) {
  const Record record{{"version", std::string(version::Version)}, {"pid", std::to_string(::getpid())}};
  utils::Status written = host.MkdirAll(kRunDirectory, 0755);
  // Written only once the directory exists, so the warning below carries the first error of the
  // two steps.
  if (written.Ok()) written = host.WriteFile(runFile("started"), formatRecord(record), 0644);
  if (!written.Ok()) logger.Warn("Could not record the finished start-up", {{"error", written.Err()}});
}

void recordStartupFailure(const utils::Host& host, const std::string& error) {
  // Only during a watch: otherwise nobody reads it.
  if (!host.Stat(runFile("update-watch")).Ok()) return;
  const Record record{{"version", std::string(version::Version)},
                      {"pid", std::to_string(::getpid())},
                      {"status", "1"},
                      {"error", error}};
  (void)host.WriteFile(runFile("exited"), formatRecord(record), 0644);
}

// A missing notice is the normal case and stays silent. One that was read is removed after
// logging, so that later starts do not repeat it.
void logRollbackNotice(utils::Logger& logger, const utils::Host& host) {
  auto notice = readRecord(host, runFile("rolled-back"));
  if (!notice.Ok()) {
    if (!notice.Err().IsNotFound()) logger.Warn("Could not read the rollback notice", {{"error", notice.Err()}});
    return;
  }
  logger.Warn("⚠️  An update did not start and was rolled back",
              {{"failed_version", notice.Value()["failed_version"]},
               {"restored_version", notice.Value()["restored_version"]},
               {"reason", notice.Value()["reason"]}});
  (void)host.Remove(runFile("rolled-back"));
}

}  // namespace kestrune::update
