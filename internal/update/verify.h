#pragma once

#include <string>
#include <string_view>

#include "internal/update/context.h"

namespace kestrune::update {

// Checks the detached signature over the whole file.
utils::Status verifySignature(const utils::Host& host, const std::string& path, const crypto::SigningKey& key,
                              std::string_view signature);
// The road's step: the downloaded file against the signature, when one must vouch for it.
utils::Status verify(Context& ctx);

}  // namespace kestrune::update
