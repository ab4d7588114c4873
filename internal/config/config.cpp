/*
 * Keeps the settings and the API credentials in memory behind one mutex and moves them to and from
 * YAML files. Loading parses the text, lower-cases each top-level key and converts the values of
 * the known ones leniently, collecting failures so that one bad value does not lose the others;
 * text that is no YAML mapping is marked Malformed and changes nothing. Saving writes the members
 * afresh, quoting texts that would read back as another type. LoadCredentials takes its path from
 * the settings, so LoadConfig has to run before it for a configured path to count.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/utils/files.h"
#include "internal/utils/floats.h"
#include "internal/utils/host.h"
#include "internal/utils/text.h"

namespace kestrune::config {
namespace {

using utils::Error;
using utils::Result;
using utils::Status;

// A YAML scalar as the core schema resolves it.
// Whole numbers from 2^63 to 2^64-1 are Uint, so that they keep every digit (an API ID given
// as a number, for one) instead of going through a double.
struct Scalar {
  enum class Kind { Null, Bool, Int, Uint, Float, Text } kind = Kind::Text;
  std::string text;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double number = 0;
};

// Reads a YAML integer: an int64 into value, or a larger one that fits 64 bits unsigned
// into big (then kind is Uint).
bool parseInteger(std::string_view text, std::int64_t& value, std::uint64_t& big, Scalar::Kind& kind) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The sign is already off, so "-0x10" gives -16. A plain leading zero changes nothing: "010" is
  // ten.
  if (utils::StartsWith(text, "0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (utils::StartsWith(text, "0o")) {
    base = 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // from_chars stops at the first character it cannot use; without the ptr test "12abc" would read
  // as 12.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
    big = magnitude;
    kind = Scalar::Kind::Uint;
    return true;
  }
  // The negative range reaches one further: -9223372036854775808 fits, one less does not and is
  // left to parseFloat, as are numbers beyond 64 bits.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  // Negating in unsigned arithmetic reaches INT64_MIN without signed overflow.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  kind = Scalar::Kind::Int;
  return true;
}

bool parseFloat(std::string_view text, double& value) {
  static const char* const kInfinity[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  for (const char* word : kInfinity) {
    if (text == word) return value = HUGE_VAL, true;
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return value = -HUGE_VAL, true;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return value = NAN, true;
  // from_chars also accepts words such as "inf" and "nan", which are plain text in YAML, so a
  // digit is required.
  if (text.find_first_of("0123456789") == std::string_view::npos) return false;
  // from_chars takes no leading plus. A number outside a double's range, such as "1e999", fails
  // below and stays text.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

Scalar resolve(const YAML::Node& node) {
  Scalar s;
  s.text = node.Scalar();
  const std::string& tag = node.Tag();
  // "!" marks a quoted scalar; only plain scalars are resolved to other types.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  const std::string& t = s.text;
  if (node.IsNull() || t == "~" || t == "null" || t == "Null" || t == "NULL" || t.empty()) {
    s.kind = Scalar::Kind::Null;
  } else if (t == "true" || t == "True" || t == "TRUE") {
    s.kind = Scalar::Kind::Bool, s.boolean = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    s.kind = Scalar::Kind::Bool, s.boolean = false;
  } else if (parseInteger(t, s.integer, s.unsignedInteger, s.kind)) {
  } else if (parseFloat(t, s.number)) {
    s.kind = Scalar::Kind::Float;
  }
  return s;
}

std::string nodeKind(const YAML::Node& node) { return node.IsMap() ? "a mapping" : "a sequence"; }

// Leniently converts to text: numbers become decimal text, booleans "1" or "0".
Status toText(const std::string& key, const YAML::Node& node, std::string& out) {
  // A null leaves out as it was, so "log_file:" with no value keeps the earlier setting.
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return Error("'" + key + "' expected a text, got " + nodeKind(node));
  const Scalar s = resolve(node);
  switch (s.kind) {
    case Scalar::Kind::Null: break;
    case Scalar::Kind::Bool: out = s.boolean ? "1" : "0"; break;
    // Written from the value, not the spelling: a plain 0x1F gives "31" and 007 gives "7", while a
    // quoted "007" is Text and stays whole.
    case Scalar::Kind::Int: out = std::to_string(s.integer); break;
    case Scalar::Kind::Uint: out = std::to_string(s.unsignedInteger); break;
    case Scalar::Kind::Float:
      if (!std::isfinite(s.number)) {
        out = std::isnan(s.number) ? "NaN" : (s.number > 0 ? "+Inf" : "-Inf");
      } else {
        // out may still hold the earlier value, and the digits are appended.
        out.clear();
        utils::AppendPlainDecimal(out, utils::ShortestDigits(s.number));
      }
      break;
    case Scalar::Kind::Text: out = s.text; break;
  }
  return {};
}

// The update signing key is base64, alone or as the body of a PEM block. Anything else is refused
// here rather than carried along: a save would rewrite bytes that are not UTF-8 (YAML's emitter
// puts U+FFFD in their place) and so change the key without a word.
Status toSigningKey(const std::string& key, const YAML::Node& node, std::string& out) {
  // Starts from the present key, so a null value keeps it, though it goes through the same checks.
  std::string text = out;
  if (Status converted = toText(key, node, text); !converted.Ok()) return converted;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = utils::TrimSpace(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const bool armour = (line.rfind("-----BEGIN ", 0) == 0 || line.rfind("-----END ", 0) == 0) && line.size() > 10 &&
                        line.substr(line.size() - 5) == "-----";
    // all_of is true for an empty line, so blank lines and an empty key pass.
    const bool base64 = std::all_of(line.begin(), line.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=';
    });
    const bool printable = std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; });
    // Armour lines contain dashes and spaces, which the base64 set lacks; the printable test keeps
    // other bytes out of their middle.
    if (!base64 && !(armour && printable)) {
      return Error("'" + key + "' is neither base64 nor a PEM public key");
    }
  }
  // Assigned only once every line has passed, so a refused key leaves the old one in place.
  out = text;
  return {};
}

// Leniently converts to a boolean: numbers are true when non-zero, texts are boolean words.
Status toBool(const std::string& key, const YAML::Node& node, bool& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return Error("'" + key + "' expected a boolean, got " + nodeKind(node));
  const Scalar s = resolve(node);
  switch (s.kind) {
    case Scalar::Kind::Null: return {};
    case Scalar::Kind::Bool: out = s.boolean; return {};
    case Scalar::Kind::Int: out = s.integer != 0; return {};
    case Scalar::Kind::Uint: out = true; return {};
    case Scalar::Kind::Float: out = s.number != 0; return {};
    case Scalar::Kind::Text: break;
  }
  // Plain true and false were resolved above, so these lists serve quoted words and the single
  // letters; "yes" and "on" are errors.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // A quoted "" arrives here and means false; an empty plain value is Null and leaves out alone.
  if (s.text.empty()) return out = false, Status();
  for (const char* word : kTrue) {
    if (s.text == word) return out = true, Status();
  }
  for (const char* word : kFalse) {
    if (s.text == word) return out = false, Status();
  }
  return Error("'" + key + "' cannot parse \"" + s.text + "\" as a boolean");
}

Result<YAML::Node> parseDocument(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    // An empty text loads as a null root and is accepted, so an empty file changes nothing.
    if (!root.IsNull() && !root.IsMap()) return Error("the document is not a mapping");
    return root;
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0, people from 1.
    return Error("yaml: " + e.msg + " at line " + std::to_string(e.mark.line + 1) + ", column " +
                 std::to_string(e.mark.column + 1));
  }
}

// A key that is itself a mapping or sequence becomes "", which matches no setting.
std::string lowerKey(const YAML::Node& key) { return utils::ASCIILower(key.IsScalar() ? key.Scalar() : ""); }

// Collects every conversion failure so one message lists them all.
class Failures {
 public:
  void Add(const Status& status) {
    if (!status.Ok()) messages_.push_back(status.Err().Message());
  }
  Status Result() const {
    if (messages_.empty()) return {};
    std::string text = std::to_string(messages_.size()) + " error(s) decoding: ";
    for (std::size_t i = 0; i < messages_.size(); ++i) text += (i ? "; " : "") + messages_[i];
    // Made without the Malformed kind: LoadConfig and LoadCredentials rely on that to tell a
    // failed conversion, whose other values they keep, from unreadable text.
    return Error(text);
  }

 private:
  std::vector<std::string> messages_;
};

Status statusOf(const Status& decoded, const char* readStep, const char* convertStep) {
  if (decoded.Ok()) return {};
  return utils::Wrap(decoded.Err().Kind() == utils::ErrorKind::Malformed ? readStep : convertStep, decoded.Err());
}

bool needsQuotes(const std::string& text) {
  if (text.empty()) return true;
  YAML::Node probe(text);
  // The text is put through the reader's own rules: an API ID "123" or a log level "null" would
  // come back as a number or a null, so they are quoted.
  if (resolve(probe).kind != Scalar::Kind::Text) return true;
  static const std::string kSafe = "-._/:@+~%=,";
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSafe.find(c) == std::string::npos) return true;
  }
  // Indicators at the start, a colon at the end or before a space change the meaning.
  return text[0] == '-' || text[0] == ':' || text[0] == '~' || text[0] == '%' || text[0] == '@' || text.back() == ':';
}

void emitText(YAML::Emitter& out, const std::string& text) {
  if (needsQuotes(text)) out << YAML::DoubleQuoted;
  out << text;
}

// Parses text and hands every top-level key, lower-cased, with its value to visit.
template <typename Visit>
Status decodeMapping(const std::string& text, Visit visit) {
  auto parsed = parseDocument(text);
  // Malformed tells the loaders that visit never ran and nothing was changed.
  if (!parsed.Ok()) return Error(parsed.Err().Message(), utils::ErrorKind::Malformed);
  const YAML::Node& root = parsed.Value();
  if (!root.IsMap()) return {};
  Failures failures;
  // Keys that differ only in case come out equal; they are visited in file order, so the later
  // value wins.
  for (const auto& item : root) visit(lowerKey(item.first), item.second, failures);
  return failures.Result();
}

void decodeIntegrations(const YAML::Node& value, std::map<std::string, bool>& integrations, Failures& failures) {
  if (value.IsNull()) return;
  if (!value.IsMap()) {
    const std::string kind = value.IsScalar() ? "a scalar" : nodeKind(value);
    failures.Add(Error("'integrations' expected a mapping, got " + kind));
    return;
  }
  // Merges into the map: names the file does not mention keep their state.
  for (const auto& entry : value) {
    const std::string name = lowerKey(entry.first);
    // toBool leaves a null alone, so "name:" with no value is stored as false.
    bool enabled = false;
    const Status converted = toBool("integrations[" + name + "]", entry.second, enabled);
    if (!converted.Ok()) {
      failures.Add(converted);
    } else {
      integrations[name] = enabled;
    }
  }
}

}  // namespace

// Changes only the members whose keys appear in text with a value that converts; other keys are
// ignored without a failure.
Status decodeConfig(const std::string& text, models::Config& config) {
  return decodeMapping(text, [&](const std::string& key, const YAML::Node& value, Failures& failures) {
    if (key == "kestrune_server") {
      failures.Add(toText(key, value, config.KestruneServer));
    } else if (key == "api_version") {
      failures.Add(toText(key, value, config.APIVersion));
    } else if (key == "credentials_file") {
      failures.Add(toText(key, value, config.CredentialsFile));
    } else if (key == "log_file") {
      failures.Add(toText(key, value, config.LogFile));
    } else if (key == "log_level") {
      failures.Add(toText(key, value, config.LogLevel));
    } else if (key == "skip_ssl_verify") {
      failures.Add(toBool(key, value, config.SkipSSLVerify));
    } else if (key == "integrations") {
      decodeIntegrations(value, config.Integrations, failures);
    } else if (key == "update_signing_key") {
      failures.Add(toSigningKey(key, value, config.UpdateSigningKey));
    }
  });
}

Status decodeCredentials(const std::string& text, models::Credentials& credentials) {
  return decodeMapping(text, [&](const std::string& key, const YAML::Node& value, Failures& failures) {
    if (key == "api_id") {
      failures.Add(toText(key, value, credentials.APIID));
    } else if (key == "api_key") {
      failures.Add(toText(key, value, credentials.APIKey));
    }
  });
}

// Builds the whole text from config alone, so comments and unknown keys in an earlier file do not
// survive a save.
std::string encodeConfig(const models::Config& config) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  // Keys in ascending byte order.
  out << YAML::Key << "api_version" << YAML::Value;
  emitText(out, config.APIVersion);
  out << YAML::Key << "credentials_file" << YAML::Value;
  emitText(out, config.CredentialsFile);
  if (!config.Integrations.empty()) {
    out << YAML::Key << "integrations" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, enabled] : config.Integrations) {
      out << YAML::Key;
      emitText(out, name);
      // Written directly, as emitText would quote the words: they resolve to Bool.
      out << YAML::Value << (enabled ? "true" : "false");
    }
    out << YAML::EndMap;
  }
  out << YAML::Key << "kestrune_server" << YAML::Value;
  emitText(out, config.KestruneServer);
  out << YAML::Key << "log_file" << YAML::Value;
  emitText(out, config.LogFile);
  out << YAML::Key << "log_level" << YAML::Value;
  emitText(out, config.LogLevel);
  out << YAML::Key << "skip_ssl_verify" << YAML::Value << (config.SkipSSLVerify ? "true" : "false");
  if (!config.UpdateSigningKey.empty()) {
    out << YAML::Key << "update_signing_key" << YAML::Value;
    // A PEM key contains line breaks, so emitText quotes it and it reads back unchanged.
    emitText(out, config.UpdateSigningKey);
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

Manager::Manager() : Manager(utils::Host::System()) {}

Manager::Manager(const utils::Host& host) : host_(host), configFile_(kDefaultConfigFile) {}

std::unique_ptr<Manager> Manager::New() { return std::make_unique<Manager>(); }

models::Config Manager::GetConfig() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

void Manager::UpdateConfig(const std::function<void(models::Config&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs with mu_ held, so no other thread can get between its reads and writes, and change must
  // not call back into the Manager: the mutex is not recursive.
  change(config_);
}

// May hold a pair that is incomplete or not on disk: LoadCredentials stores before it checks for
// empty values, SaveCredentials before it writes.
std::optional<models::Credentials> Manager::GetCredentials() const {
  std::lock_guard<std::mutex> lock(mu_);
  return credentials_;
}

std::string Manager::GetConfigFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configFile_;
}

void Manager::SetConfigFile(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  configFile_ = std::move(path);
}

Status Manager::LoadConfig() {
  const std::string path = GetConfigFile();
  // Without a file the settings in memory stand. Other Stat errors go on to ReadFile, which
  // reports its own.
  if (const auto found = host_.Stat(path); !found.Ok() && found.Err().IsNotFound()) return {};
  auto text = host_.ReadFile(path);
  if (!text.Ok()) return utils::Wrap("error reading config file", text.Err());
  // Decode into a copy and publish it whole; converted members are kept even on failure.
  models::Config updated = GetConfig();
  const Status decoded = decodeConfig(text.Value(), updated);
  // Conversion failures still publish the values that worked, and statusOf then reports them; a
  // Malformed text gives nothing to publish.
  if (decoded.Ok() || decoded.Err().Kind() != utils::ErrorKind::Malformed) {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = std::move(updated);
  }
  return statusOf(decoded, "error reading config file", "error unmarshaling config");
}

Status Manager::LoadCredentials() {
  const std::string path = GetConfig().CredentialsFile;
  if (const auto found = host_.Stat(path); !found.Ok() && found.Err().IsNotFound()) {
    return Error("credentials file not found at " + path);
  }
  auto text = host_.ReadFile(path);
  if (!text.Ok()) return utils::Wrap("error reading credentials file", text.Err());
  // Starts empty, unlike LoadConfig, so a key missing from the file cannot inherit an older value.
  models::Credentials loaded;
  const Status decoded = decodeCredentials(text.Value(), loaded);
  if (!decoded.Ok() && decoded.Err().Kind() == utils::ErrorKind::Malformed) {
    return utils::Wrap("error reading credentials file", decoded.Err());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    credentials_ = loaded;
  }
  if (!decoded.Ok()) return utils::Wrap("error unmarshaling credentials", decoded.Err());
  if (loaded.APIID.empty() || loaded.APIKey.empty()) {
    return Error("api_id and api_key must be configured in " + path);
  }
  return {};
}

Status Manager::setupDirectories() {
  const models::Config config = GetConfig();
  for (const std::string& file : {GetConfigFile(), config.CredentialsFile, config.LogFile}) {
    const std::string dir = utils::DirectoryOf(file);
    const Status made = host_.MkdirAll(dir, 0755);
    if (!made.Ok()) return utils::Wrap("error creating directory " + dir, made.Err());
  }
  return {};
}

Status Manager::SaveConfig() {
  Status dirs = setupDirectories();
  if (!dirs.Ok()) return dirs;
  const std::string path = GetConfigFile();
  if (path.empty()) return Error("error writing config file: open : no such file or directory");
  const auto old = host_.Stat(path);
  // A mode narrowed by hand survives the rewrite: a file at 0600 stays so, and a new one gets
  // 0644.
  const mode_t mode = old.Ok() ? old.Value().Mode : 0644;
  const Status written = host_.WriteFile(path, encodeConfig(GetConfig()), mode);
  if (!written.Ok()) return utils::Wrap("error writing config file", written.Err());
  return {};
}

Status Manager::SaveCredentials(const std::string& apiID, const std::string& apiKey) {
  Status dirs = setupDirectories();
  if (!dirs.Ok()) return dirs;
  {
    // The enclosing block frees mu_ before GetConfig below takes it again; holding it as far as
    // the write would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    credentials_ = models::Credentials{apiID, apiKey};
  }
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "api_id" << YAML::Value;
  // An all-digit ID is quoted by emitText, so "007" does not return as "7".
  emitText(out, apiID);
  out << YAML::Key << "api_key" << YAML::Value;
  emitText(out, apiKey);
  out << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  // The temporary file is created 0600 and renamed over the old one, so the key is never
  // readable by others, not even for a moment, whatever mode the old file had.
  const Status written = host_.WriteFile(GetConfig().CredentialsFile, text, 0600);
  if (!written.Ok()) {
    return utils::Wrap(written.Err().Kind() == utils::ErrorKind::Mode ? "error setting credentials file permissions"
                                                                      : "error writing credentials file",
                       written.Err());
  }
  return {};
}

bool Manager::IsIntegrationEnabled(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = config_.Integrations.find(name);
  // An unknown name counts as disabled. Names from the file are lower-case, so name has to be as
  // well to match them.
  return found != config_.Integrations.end() && found->second;
}

void Manager::SetIntegrationEnabled(const std::string& name, bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  // Changes memory only, until SaveConfig writes it; a name with upper-case letters would come
  // back lower-cased from the next load.
  config_.Integrations[name] = enabled;
}

}  // namespace kestrune::config
