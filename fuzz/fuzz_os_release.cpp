// /etc/os-release: the parser the detector uses, checked against the facility's key lookup
// (the fallback path) on the same text.

#include "fuzz/fuzz_common.h"
#include "internal/system/facility.h"
#include "internal/system/system.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto parsed = system::parseOSReleaseText(text);
  const std::string id = system::releaseValue(text, "ID");
  const std::string versionID = system::releaseValue(text, "VERSION_ID");
  fuzz::CheckLinePiece(id, "releaseValue ID");
  if (!parsed.Ok()) {
    // Only an over-long line makes the text unusable.
    fuzz::Check(text.size() >= utils::kMaxLineLength, "os-release failed below the line limit", parsed.Err().Message());
    return 0;
  }
  const system::OSReleaseInfo& info = parsed.Value();
  for (const std::string* value :
       {&info.Name, &info.PrettyName, &info.Version, &info.VersionID, &info.ID, &info.IDLike, &info.VersionCodename}) {
    fuzz::CheckLinePiece(*value, "os-release value");
    // Quotes of both kinds are stripped at both ends.
    if (!value->empty()) {
      fuzz::Check(value->front() != '"' && value->front() != '\'' && value->back() != '"' && value->back() != '\'',
                  "os-release value keeps a quote", *value);
    }
  }
  // Both readers take the last line of a key as written.
  fuzz::Check(info.ID == id, "detector and facility disagree on ID", id);
  fuzz::Check(info.VersionID == versionID, "detector and facility disagree on VERSION_ID", versionID);
  return 0;
}
