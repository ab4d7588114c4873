// Who vouches for the download: verified TLS to the configured server, or a signature.

#include "internal/update/authenticate.h"

#include "internal/utils/text.h"

namespace kestrune::update {

using utils::Error;
using utils::Wrap;

utils::Result<std::optional<crypto::SigningKey>> updateSigningKey(const models::Config& config,
                                                                  const std::string& configFile) {
  if (!utils::TrimSpace(config.UpdateSigningKey).empty()) {
    auto key = crypto::SigningKey::Parse(config.UpdateSigningKey);
    if (!key.Ok()) return Wrap("invalid update_signing_key in " + configFile, key.Err());
    return std::optional<crypto::SigningKey>(std::move(key).Value());
  }
  const std::string server = utils::ASCIILower(config.KestruneServer);
  std::string why;
  if (server.rfind("https://", 0) != 0) {
    why = "the server URL is not https://";
  } else if (config.SkipSSLVerify) {
    why = "skip_ssl_verify is true";
  } else {
    return std::optional<crypto::SigningKey>();
  }
  return Error("update refused: " + why +
               ", so nothing vouches for the downloaded executable; set update_signing_key in " + configFile +
               " to the public key that signs the agent's builds, or use an https:// server with " +
               "certificate verification");
}

utils::Status authenticate(Context& ctx) {
  // The check read the settings.
  if (!ctx.Settings) return Error("failed to get latest binary information: the settings were not read");
  if (ctx.SettingsFailure) return Wrap("failed to get latest binary information", *ctx.SettingsFailure);
  auto key = updateSigningKey(ctx.Settings->GetConfig(), ctx.ConfigFile);
  if (!key.Ok()) return key.Err();
  ctx.Key = std::move(key).Value();
  return {};
}

}  // namespace kestrune::update
