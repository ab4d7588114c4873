/*
 * Turns the checksum header fields of a download into one comparable form, lower-case hex. The
 * Digest field is searched first, and its first sha-256 entry settles the result, good or bad. The
 * X-Checksum-Sha256 field is consulted only when Digest is absent or lists no sha-256 entry.
 */
#include "internal/crypto/digest.h"

#include <algorithm>

#include "internal/crypto/base64.h"
#include "internal/crypto/sha256.h"
#include "internal/utils/text.h"

namespace kestrune::crypto {

utils::Result<std::optional<std::string>> AnnouncedSHA256(const std::optional<std::string>& digestField,
                                                          const std::optional<std::string>& checksumField) {
  if (digestField) {
    // A list of algorithm=value pairs; only sha-256 is ours.
    std::string_view rest = *digestField;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = utils::TrimSpace(rest.substr(0, comma));
      // Moves past this item before any continue, so the loop ends even on items that are skipped.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto equals = item.find('=');
      if (equals == std::string_view::npos || utils::ASCIILower(item.substr(0, equals)) != "sha-256") continue;
      // Splitting at the first '=' leaves the padding of the base64 value in place.
      const auto bytes = DecodeBase64(item.substr(equals + 1));
      // The size check also keeps the copy below within the 32 bytes of raw.
      if (!bytes || bytes->size() != 32) return utils::Error("invalid Digest header: " + std::string(item));
      SHA256::Digest raw{};
      std::copy(bytes->begin(), bytes->end(), raw.begin());
      return std::optional<std::string>(HexDigest(raw));
    }
  }
  if (checksumField) {
    // Capitals are accepted but folded, so that both header forms yield the same text for the same
    // hash. Surrounding white space is not trimmed and makes the field invalid.
    const std::string hex = utils::ASCIILower(*checksumField);
    const bool valid = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!valid) return utils::Error("invalid X-Checksum-Sha256 header: " + *checksumField);
    return std::optional<std::string>(hex);
  }
  return std::optional<std::string>();
}

}  // namespace kestrune::crypto
