#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/client/signature.h"
#include "internal/utils/host.h"
#include "pkg/models/config.h"

namespace kestrune::commands {

// What must vouch for a download before it may run as root: nullopt when verified TLS to the
// configured server does (and no signing key is configured), else the key whose signature it
// needs. An error when neither can (plain http or skip_ssl_verify without a key), saying how
// to enable updates, or when the configured key is unreadable.
utils::Result<std::optional<client::SigningKey>> updateSigningKey(const models::Config& config,
                                                                  const std::string& configFile);

// Checks the detached signature over the whole file.
utils::Status verifySignature(const utils::Host& host, const std::string& path, const client::SigningKey& key,
                              std::string_view signature);

// The file must be an ELF executable for the processor this build targets.
utils::Status checkExecutableFormat(const utils::Host& host, const std::string& path);

}  // namespace kestrune::commands
