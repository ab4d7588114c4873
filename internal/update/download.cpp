// The update's download: the offered build's signature and the build into the ".new" file.

#include "internal/update/download.h"

#include "internal/crypto/digest.h"
#include "internal/crypto/sha256.h"
#include "internal/transfer/transfer.h"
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

// The build as it arrives: counted, hashed and written to the ".new" file.
struct BuildReceiver {
  BuildReceiver(NewExecutable& file, crypto::SHA256& digest, std::uint64_t maxDownload)
      : File(file), Digest(digest), MaxDownload(maxDownload) {}

  NewExecutable& File;
  crypto::SHA256& Digest;
  std::uint64_t MaxDownload;
  std::uint64_t Size = 0;
  bool BodyBegun = false;
  bool TooLarge = false;
  std::optional<Error> LocalFailure;

  utils::Status Accept(std::string_view piece) {
    // Made when the build begins to arrive: a request that fails leaves nothing behind.
    if (!BodyBegun) {
      if (auto created = File.Create(); !created.Ok()) {
        LocalFailure = created.Err();
        return created;
      }
    }
    BodyBegun = true;
    Size += piece.size();
    if (Size > MaxDownload) {
      TooLarge = true;
      return Error("the download is larger than " + std::to_string(MaxDownload) + " bytes");
    }
    if (auto hashed = Digest.Update(piece); !hashed.Ok()) return hashed;
    if (auto written = File.Write(piece); !written.Ok()) {
      LocalFailure = written.Err();
      return written;
    }
    return {};
  }
};

Error infoFailed(const Error& cause) { return Wrap("failed to get latest binary information", cause); }

// The server's checksum comes in the same answer: it catches damage on the way, not forgery.
utils::Status checkAnnounced(const transfer::Answer& answer, const std::string& hash) {
  const auto announced = crypto::AnnouncedSHA256(answer.Header("digest"), answer.Header("x-checksum-sha256"));
  if (!announced.Ok()) return infoFailed(announced.Err());
  if (announced.Value() && *announced.Value() != hash) {
    return infoFailed(
        Error("downloaded executable has SHA-256 " + hash + " but the server announced " + *announced.Value()));
  }
  return {};
}

}  // namespace

utils::Status download(Context& ctx) {
  if (ctx.Key) {
    if (auto signature = fetchSignature(ctx); !signature.Ok()) return signature;
  }
  const auto writeFailed = [](const Error& cause) { return Wrap("failed to write new agent", cause); };
  if (ctx.Settings->GetConfig().SkipSSLVerify)
    ctx.Logger.Warn("⚠️  SSL certificate verification is disabled for binary download");

  auto digest = crypto::SHA256::New();
  if (!digest.Ok()) return infoFailed(digest.Err());
  ctx.File = std::make_unique<NewExecutable>(ctx.host(), ctx.Executable);
  BuildReceiver build(*ctx.File, digest.Value(), ctx.Limits.MaxDownload);
  client::AgentFileLimits limits;
  limits.Timeout = ctx.Limits.DownloadTimeout;
  auto answer = ctx.Server->DownloadAgent(utils::Context::Background(), limits,
                                          [&build](std::string_view piece) { return build.Accept(piece); });
  if (build.LocalFailure) return writeFailed(*build.LocalFailure);
  if (!answer.Ok()) {
    // Once the body has begun, a broken transfer is a failure to read it.
    if (build.TooLarge || build.BodyBegun) return infoFailed(Wrap("failed to read binary data", answer.Err()));
    return infoFailed(answer.Err());
  }
  if (answer.Value().Status != 200) {
    return infoFailed(Error("server returned status " + std::to_string(answer.Value().Status)));
  }
  auto final = digest.Value().Final();
  if (!final.Ok()) return infoFailed(final.Err());
  ctx.Download = {std::string(version::Version), std::string(version::Architecture),
                  static_cast<std::int64_t>(build.Size), crypto::HexDigest(final.Value()),
                  ctx.Server->AgentDownloadURL()};
  if (auto checked = checkAnnounced(answer.Value(), ctx.Download.Hash); !checked.Ok()) return checked;
  if (build.Size == 0) return Error("no binary data received from server");
  if (auto committed = ctx.File->Commit(); !committed.Ok()) return writeFailed(committed.Err());
  return {};
}

}  // namespace kestrune::update
