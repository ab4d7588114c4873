// The YAML configuration and credentials files. A configuration that decodes is saved and
// read back unchanged; saved credentials read back unchanged, as the owner-only file they go to.
// Sections: configuration text, credentials text.

#include "fuzz/fuzz_common.h"
#include "internal/config/config.h"

using namespace kestrune;

namespace {

std::string describe(const models::Config& c) {
  std::string text = c.KestruneServer + "|" + c.APIVersion + "|" + c.CredentialsFile + "|" + c.LogFile + "|" +
                     c.LogLevel + "|" + (c.SkipSSLVerify ? "1" : "0") + "|" + c.UpdateSigningKey;
  for (const auto& [name, enabled] : c.Integrations) text += "|" + name + "=" + (enabled ? "1" : "0");
  return text;
}

bool allUTF8(const models::Config& c) {
  for (const std::string* value : {&c.KestruneServer, &c.APIVersion, &c.CredentialsFile, &c.LogFile, &c.LogLevel}) {
    if (!fuzz::ValidUTF8(*value)) return false;
  }
  for (const auto& entry : c.Integrations) {
    if (!fuzz::ValidUTF8(entry.first)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchRoot root;
  const auto sections = fuzz::Sections(fuzz::AsText(data, size), 2);

  models::Config config;
  const utils::Status decoded = config::decodeConfig(std::string(sections[0]), config);
  // YAML text is UTF-8; the emitter writes U+FFFD for bytes that are not, so only UTF-8
  // values can come back byte for byte.
  if (decoded.Ok() && allUTF8(config)) {
    const std::string saved = config::encodeConfig(config);
    models::Config reread;
    const utils::Status again = config::decodeConfig(saved, reread);
    if (!again.Ok()) fuzz::Fail("saved configuration does not read back", again.Err().Message() + " in " + saved);
    if (!(reread == config))
      fuzz::Fail("saved configuration reads back changed",
                 describe(config) + " vs " + describe(reread) + " from " + saved);
  }

  models::Credentials credentials;
  const utils::Status credentialsDecoded = config::decodeCredentials(std::string(sections[1]), credentials);
  if (credentialsDecoded.Ok() && !credentials.APIID.empty() && !credentials.APIKey.empty() &&
      fuzz::ValidUTF8(credentials.APIID) && fuzz::ValidUTF8(credentials.APIKey)) {
    config::Manager manager;
    manager.SetConfigFile(root.Path() + "/config.yml");
    manager.UpdateConfig([&](models::Config& c) {
      c.CredentialsFile = root.Path() + "/credentials.yml";
      c.LogFile = root.Path() + "/kestrune-agent.log";
    });
    if (auto saved = manager.SaveCredentials(credentials.APIID, credentials.APIKey); !saved.Ok()) {
      fuzz::Fail("credentials cannot be saved", saved.Err().Message());
    }
    config::Manager reader;
    reader.UpdateConfig([&](models::Config& c) { c.CredentialsFile = root.Path() + "/credentials.yml"; });
    if (auto loaded = reader.LoadCredentials(); !loaded.Ok()) {
      fuzz::Fail("saved credentials do not read back", loaded.Err().Message());
    }
    fuzz::Check(reader.GetCredentials() == credentials, "saved credentials read back changed",
                credentials.APIID + " / " + credentials.APIKey);
  }
  return 0;
}
