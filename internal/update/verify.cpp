// The update's verification: the download's signature over the whole file.

#include "internal/update/verify.h"

namespace kestrune::update {

utils::Status verifySignature(const utils::Host& host, const std::string& path, const crypto::SigningKey& key,
                              std::string_view signature) {
  // The check needs the whole message at once: a mapping, not a copy on the heap.
  auto opened = host.OpenFile(path);
  if (!opened.Ok()) return opened.Err();
  auto mapped = opened.Value().Map();
  if (!mapped.Ok()) return mapped.Err();
  return key.Verify(mapped.Value().Bytes(), signature);
}

utils::Status verify(Context& ctx) {
  if (!ctx.Key) return {};
  if (auto verified = verifySignature(ctx.host(), ctx.File->Path(), *ctx.Key, ctx.Signature); !verified.Ok()) {
    return utils::Wrap("failed to verify the update's signature", verified.Err());
  }
  ctx.Logger.Info("Update signature verified");
  return {};
}

}  // namespace kestrune::update
