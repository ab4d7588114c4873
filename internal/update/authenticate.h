#pragma once

#include <optional>
#include <string>

#include "internal/update/context.h"

namespace kestrune::update {

// What must vouch for a download before it may run as root: nullopt when verified TLS to the
// configured server does (and no signing key is configured), else the key whose signature it
// needs. An error when neither can (plain http or skip_ssl_verify without a key), saying how
// to enable updates, or when the configured key is unreadable.
utils::Result<std::optional<crypto::SigningKey>> updateSigningKey(const models::Config& config,
                                                                  const std::string& configFile);
// The road's step: the settings must be there, and ctx.Key is set when a signature is needed.
utils::Status authenticate(Context& ctx);

}  // namespace kestrune::update
