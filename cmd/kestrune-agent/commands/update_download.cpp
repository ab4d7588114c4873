// The update's download: the offered build into the ".new" file, and its signature.

#include "cmd/kestrune-agent/commands/update_download.h"

#include "cmd/kestrune-agent/commands/update_check.h"
#include "cmd/kestrune-agent/commands/version_update.h"
#include "internal/client/fetch.h"
#include "internal/client/sha256.h"
#include "internal/client/signature.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

using utils::Error;
using utils::Wrap;

// The download's transport: without certificate checks when so configured (and then never
// through a proxy), else with the proxies of the environment.
client::FetchOptions downloadOptions(const ServerSettings& settings, std::chrono::milliseconds timeout) {
  client::FetchOptions options;
  options.Timeout = timeout;
  options.Headers = settings.Headers;
  options.UserAgent = "kestrune-agent/" + std::string(version::Version);
  if (settings.Config.SkipSSLVerify) {
    options.SkipVerify = true;
  } else {
    options.Proxy = client::proxyEnvFromEnvironment();
  }
  return options;
}

}  // namespace

// The mode includes the execute bit because validateNewExecutable runs this file before any swap.
// exists_ is set only once the file is made, so that Discard has nothing to remove after a failed
// creation.
utils::Status NewExecutable::Create() {
  if (auto removed = host_->Remove(path_); !removed.Ok() && !removed.Err().IsNotFound()) return removed;
  auto created = host_->CreateFile(path_, 0700);
  if (!created.Ok()) return created.Err();
  file_.emplace(std::move(created.Value()));
  exists_ = true;
  return {};
}

// Needs a successful Create with no Commit or Discard since: otherwise file_ is empty, and
// dereferencing it is undefined.
utils::Status NewExecutable::Write(std::string_view bytes) { return file_->Write(bytes); }

// The handle is given up whether or not the commit succeeded, while exists_ stays true, so Discard
// still removes a file whose flush failed. Closing also matters for validation: Linux refuses to
// run a file that is open for writing.
utils::Status NewExecutable::Commit() {
  auto committed = file_->Commit();
  file_.reset();
  return committed;
}

// A rename within one directory is atomic: the path holds either the old executable or the new
// one, and a process running the old one keeps its file. On failure exists_ stays true, so the
// file is still this object's to remove.
utils::Status NewExecutable::ReplaceExecutable(const std::string& executable) {
  if (auto renamed = host_->Rename(path_, executable); !renamed.Ok()) return renamed;
  exists_ = false;
  return {};
}

utils::Status NewExecutable::Discard() {
  file_.reset();
  if (!exists_) return {};
  // Cleared before the removal, so a failure is reported once and the destructor does not try
  // again.
  exists_ = false;
  if (auto removed = host_->Remove(path_); !removed.Ok() && !removed.Err().IsNotFound()) return removed;
  return {};
}

// Fetches and decodes only; checking the signature against the downloaded file is the work of
// verifySignature.
utils::Result<std::string> Updater::getUpdateSignature(const ServerSettings& settings) {
  const std::string url =
      settings.Config.KestruneServer + "/api/v1/hosts/agent/download.sig?arch=" + std::string(version::Architecture);
  if (auto checked = checkServerHost(settings.Config.KestruneServer, url); !checked.Ok()) return checked.Err();
  client::FetchOptions options = downloadOptions(settings, options_.VersionTimeout);
  options.MaxBody = client::kMaxSignatureFile;
  std::string body;
  auto answer =
      client::Fetch(client::Context::Background(), url, options, [&body](std::string_view piece) -> utils::Status {
        body.append(piece);
        return {};
      });
  if (!answer.Ok()) return answer.Err();
  if (answer.Value().Status != 200) return Error("server returned status " + std::to_string(answer.Value().Status));
  return client::DecodeSignature(body);
}

// Streams the build through the hash and into the file in one pass, and commits only after the
// size, status and checksum tests have passed. On an error the file may be left behind, partly
// written, for its owner to discard.
utils::Result<models::ServerVersionResponse> Updater::getLatestBinaryFromServer(const ServerSettings& settings,
                                                                                NewExecutable& file) {
  const auto failed = [](const Error& cause) { return Wrap("failed to get latest binary information", cause); };
  const auto writeFailed = [](const Error& cause) { return Wrap("failed to write new agent", cause); };
  const std::string url =
      settings.Config.KestruneServer + "/api/v1/hosts/agent/download?arch=" + std::string(version::Architecture);
  if (auto checked = checkServerHost(settings.Config.KestruneServer, url); !checked.Ok()) return failed(checked.Err());
  if (settings.Config.SkipSSLVerify)
    logger_->Warn("⚠️  SSL certificate verification is disabled for binary download");
  const client::FetchOptions options = downloadOptions(settings, options_.DownloadTimeout);

  // Made before the file, so a failure to set up the hash leaves nothing on the disk.
  auto digest = client::SHA256::New();
  if (!digest.Ok()) return failed(digest.Err());
  if (auto created = file.Create(); !created.Ok()) return writeFailed(created.Err());
  std::uint64_t size = 0;
  // Keeps a disk failure apart from a failed transfer, as the two get different messages. It is
  // therefore looked at before the result of Fetch.
  std::optional<Error> localFailure;
  bool bodyBegun = false;
  bool tooLarge = false;
  auto answer =
      client::Fetch(client::Context::Background(), url, options, [&](std::string_view piece) -> utils::Status {
        bodyBegun = true;
        size += piece.size();
        // Tested before hashing and writing, so the file never grows past the limit: with a
        // MaxDownload of 100, pieces of 60 and 50 bytes bring size to 110, and the second is
        // refused.
        if (size > options_.MaxDownload) {
          tooLarge = true;
          return Error("the download is larger than " + std::to_string(options_.MaxDownload) + " bytes");
        }
        if (auto hashed = digest.Value().Update(piece); !hashed.Ok()) return hashed;
        if (auto written = file.Write(piece); !written.Ok()) {
          localFailure = written.Err();
          return written;
        }
        return {};
      });
  if (localFailure) return writeFailed(*localFailure);
  if (!answer.Ok()) {
    // Once the body has begun, a broken transfer is a failure to read it.
    if (tooLarge || bodyBegun) return failed(Wrap("failed to read binary data", answer.Err()));
    return failed(answer.Err());
  }
  // Whatever body came with another status may already be in the file; returning before Commit
  // ends the download as failed.
  if (answer.Value().Status != 200) {
    return failed(Error("server returned status " + std::to_string(answer.Value().Status)));
  }
  auto final = digest.Value().Final();
  if (!final.Ok()) return failed(final.Err());
  models::ServerVersionResponse response{std::string(version::Version), std::string(version::Architecture),
                                         static_cast<std::int64_t>(size), client::HexDigest(final.Value()), url};
  // The server's checksum comes in the same answer: it catches damage on the way, not forgery.
  const auto announced =
      client::AnnouncedSHA256(answer.Value().Header("digest"), answer.Value().Header("x-checksum-sha256"));
  if (!announced.Ok()) return failed(announced.Err());
  // An answer that announces no checksum skips this comparison; an error from reading the headers
  // has already ended the download above.
  if (announced.Value() && *announced.Value() != response.Hash) {
    return failed(Error("downloaded executable has SHA-256 " + response.Hash + " but the server announced " +
                        *announced.Value()));
  }
  if (auto committed = file.Commit(); !committed.Ok()) return writeFailed(committed.Err());
  return response;
}

}  // namespace kestrune::commands
