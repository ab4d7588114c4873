#pragma once

#include <optional>
#include <string>

#include "internal/utils/result.h"

namespace kestrune::crypto {

// The SHA-256 a server announced beside a download, from its "Digest: sha-256=<base64>" or
// "X-Checksum-Sha256: <hex>" header field (either absent), as 64 lower-case hex digits;
// nullopt when it sent neither, an error when one is there but unreadable.
utils::Result<std::optional<std::string>> AnnouncedSHA256(const std::optional<std::string>& digestField,
                                                          const std::optional<std::string>& checksumField);

}  // namespace kestrune::crypto
