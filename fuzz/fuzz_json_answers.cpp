// The server's JSON answers, decoded into each record the client asks for. A record that
// decodes encodes (it holds no floating-point values) and its encoding decodes back equal.

#include "fuzz/fuzz_common.h"
#include "pkg/models/responses.h"

using namespace kestrune;

namespace {

template <typename Record>
void roundTrip(std::string_view text) {
  auto decoded = json::DecodeJSON<Record>(text);
  if (!decoded.Ok()) {
    fuzz::Check(!decoded.Err().Message().empty(), "decoding failed without a message");
    return;
  }
  const std::string encoded = fuzz::MustEncode(decoded.Value(), "decoded answer does not encode");
  auto again = json::DecodeJSON<Record>(encoded);
  if (!again.Ok()) fuzz::Fail("encoded answer does not decode", again.Err().Message());
  fuzz::Check(again.Value() == decoded.Value(), "answer changed through encoding", encoded);
  fuzz::Check(fuzz::MustEncode(again.Value(), "re-decoded answer does not encode") == encoded, "encoding is not stable",
              encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  roundTrip<models::PingResponse>(text);
  roundTrip<models::UpdateResponse>(text);
  roundTrip<models::UpdateIntervalResponse>(text);
  return 0;
}
