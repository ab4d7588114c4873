// The update's download: the offered build's signature and the build into the ".new" file.

#include "internal/update/download.h"

#include "internal/crypto/digest.h"
#include "internal/crypto/sha256.h"
#include "internal/version/version.h"

namespace kestrune::update {
namespace {

using utils::Error;
using utils::Wrap;

utils::Status fetchSignature(Context& ctx) {
  client::AgentFileLimits limits;
  limits.Timeout = ctx.Limits.VersionTimeout;
  limits.MaxBody = crypto::kMaxSignatureFile;
  auto fetched = ctx.Server->GetAgentSignature(utils::Context::Background(), limits);
  if (!fetched.Ok()) return Wrap("failed to get the update's signature", fetched.Err());
  ctx.Signature = std::move(fetched).Value();
  return {};
}

}  // namespace

utils::Status download(Context& ctx) {
  if (ctx.Key) {
    if (auto signature = fetchSignature(ctx); !signature.Ok()) return signature;
  }
  const auto failed = [](const Error& cause) { return Wrap("failed to get latest binary information", cause); };
  const auto writeFailed = [](const Error& cause) { return Wrap("failed to write new agent", cause); };
  if (ctx.Settings->GetConfig().SkipSSLVerify)
    ctx.Logger.Warn("⚠️  SSL certificate verification is disabled for binary download");

  auto digest = crypto::SHA256::New();
  if (!digest.Ok()) return failed(digest.Err());
  ctx.File = std::make_unique<NewExecutable>(ctx.host(), ctx.Executable);
  NewExecutable& file = *ctx.File;
  std::uint64_t size = 0;
  std::optional<Error> localFailure;
  bool bodyBegun = false;
  bool tooLarge = false;
  client::AgentFileLimits limits;
  limits.Timeout = ctx.Limits.DownloadTimeout;
  const std::uint64_t maxDownload = ctx.Limits.MaxDownload;
  auto answer =
      ctx.Server->DownloadAgent(utils::Context::Background(), limits, [&](std::string_view piece) -> utils::Status {
        // Made when the build begins to arrive: a request that fails leaves nothing behind.
        if (!bodyBegun) {
          if (auto created = file.Create(); !created.Ok()) {
            localFailure = created.Err();
            return created;
          }
        }
        bodyBegun = true;
        size += piece.size();
        if (size > maxDownload) {
          tooLarge = true;
          return Error("the download is larger than " + std::to_string(maxDownload) + " bytes");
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
  if (answer.Value().Status != 200) {
    return failed(Error("server returned status " + std::to_string(answer.Value().Status)));
  }
  auto final = digest.Value().Final();
  if (!final.Ok()) return failed(final.Err());
  ctx.Download = {std::string(version::Version), std::string(version::Architecture), static_cast<std::int64_t>(size),
                  crypto::HexDigest(final.Value()), ctx.Server->AgentDownloadURL()};
  // The server's checksum comes in the same answer: it catches damage on the way, not forgery.
  const auto announced =
      crypto::AnnouncedSHA256(answer.Value().Header("digest"), answer.Value().Header("x-checksum-sha256"));
  if (!announced.Ok()) return failed(announced.Err());
  if (announced.Value() && *announced.Value() != ctx.Download.Hash) {
    return failed(Error("downloaded executable has SHA-256 " + ctx.Download.Hash + " but the server announced " +
                        *announced.Value()));
  }
  if (size == 0) return Error("no binary data received from server");
  if (auto committed = file.Commit(); !committed.Ok()) return writeFailed(committed.Err());
  return {};
}

}  // namespace kestrune::update
