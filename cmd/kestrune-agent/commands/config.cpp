#include "cmd/kestrune-agent/commands/config.h"

#include <iostream>

#include "cmd/kestrune-agent/commands/connectivity.h"
#include "internal/client/client.h"
#include "internal/utils/text.h"
#include "internal/utils/utf8.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Every '%' must start a two-digit hex escape.
std::optional<std::string> checkEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The length test comes first so that both reads stay inside the text: for "%4", i + 2 equals
    // the size of 2, and the escape is refused before text[2] is touched.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return "invalid URL escape " + inQuotes(text.substr(i, std::min<std::size_t>(3, text.size() - i)));
    }
  }
  return std::nullopt;
}

// A lone ":" passes too, as the loop then finds nothing to object to.
bool validPort(std::string_view port) {  // ":digits" or ""
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> checkHost(std::string_view host) {
  std::string_view name = host;
  // Inside brackets colons belong to the address, so the port is whatever follows ']':
  // "[::1]:8080" gives the name "::1" and the port ":8080".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    const auto port = host.substr(close + 1);
    if (!validPort(port)) return "invalid port " + inQuotes(port) + " after host";
    name = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port keeps its colon, as validPort expects: "h:80a" is split into "h" and ":80a".
    const auto port = host.substr(colon);
    if (!validPort(port)) return "invalid port " + inQuotes(port) + " after host";
    name = host.substr(0, colon);
  }
  // Runs before the character loop, which lets '%' through and relies on each one starting a
  // complete escape.
  if (auto bad = checkEscapes(name)) return bad;
  for (char c : name) {
    // Bytes from 0x80 up are accepted for names outside ASCII. The cast is needed because a signed
    // char would make them negative.
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) continue;
    if (std::string_view("!$&'()*+,;=:[]<>\"-._~%").find(c) != std::string_view::npos) continue;
    return "invalid character " + inQuotes(std::string(1, c)) + " in host name";
  }
  return std::nullopt;
}

// '@' is in the accepted set because the caller splits at the last one: "a@b@h" arrives here as
// "a@b".
std::optional<std::string> checkUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return std::string("invalid userinfo");
  }
  return std::nullopt;
}

// Takes a leading "scheme:" off rest; hasScheme tells whether there was one.
std::optional<std::string> takeScheme(std::string_view& rest, bool& hasScheme) {
  hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  return std::nullopt;
}

// Takes a leading "//authority" off rest and checks its user part and host.
std::optional<std::string> takeAuthority(std::string_view& rest) {
  if (!utils::StartsWith(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto bad = checkUserinfo(authority.substr(0, at))) return bad;
    authority = authority.substr(at + 1);
  }
  return checkHost(authority);
}

std::optional<std::string> urlProblem(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string("invalid control character in URL");
  }
  std::string_view rest = url;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto bad = checkEscapes(rest.substr(hash + 1))) return bad;
    rest = rest.substr(0, hash);
  }
  bool hasScheme = false;
  if (auto bad = takeScheme(rest, hasScheme)) return bad;
  rest = rest.substr(0, rest.find('?'));  // the query is kept as written
  if (!hasScheme) {
    const auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return std::string("first path segment in URL cannot contain colon");
  }
  if (auto bad = takeAuthority(rest)) return bad;
  return checkEscapes(rest);
}

}  // namespace

utils::Status parseServerURL(std::string_view url) {
  if (auto problem = urlProblem(url)) return utils::Error("parse " + inQuotes(url) + ": " + *problem);
  return {};
}

utils::Status showConfig(Globals& globals) { return showConfig(globals, std::cout); }

utils::Status showConfig(Globals& globals, std::ostream& out) {
  // Loading comes before the first write, so a failure leaves the output empty.
  const utils::Status loaded = globals.Config.LoadCredentials();
  if (!loaded.Ok()) return utils::Wrap("failed to load credentials", loaded.Err());
  const models::Config config = globals.Config.GetConfig();
  const auto credentials = globals.Config.GetCredentials();
  out << "Configuration:\n";
  if (config.KestruneServer.empty()) {
    out << "  Server: Not configured\n";
  } else {
    out << "  Server: " << config.KestruneServer << "\n";
  }
  out << "  Agent Version: " << version::Version << "\n"
      << "  Config File: " << globals.Config.GetConfigFile() << "\n"
      << "  Credentials File: " << config.CredentialsFile << "\n"
      << "  Log File: " << config.LogFile << "\n"
      << "  Log Level: " << config.LogLevel << "\n"
      << "\nCredentials:\n"
      << "  API ID: " << (credentials ? credentials->APIID : "") << "\n"
      << "  API Key: Set ✅\n";  // the key itself is never shown
  return {};
}

utils::Status configureCreds(Globals& globals, const std::string& apiID, const std::string& apiKey,
                             const std::string& serverURL) {
  utils::Logger& log = globals.Logger;
  log.Info("Setting up credentials...");
  // Trimming serves this test alone; an ID with spaces around it is stored as typed.
  if (utils::TrimSpace(apiID).empty() || utils::TrimSpace(apiKey).empty()) {
    return utils::Error("API ID and API Key must be set");
  }
  // Saved as they are, bytes that are not UTF-8 would be read back as U+FFFD and never match.
  if (!utils::ValidUTF8(apiID)) return utils::Error("API ID must be valid UTF-8");
  if (!utils::ValidUTF8(apiKey)) return utils::Error("API Key must be valid UTF-8");
  const utils::Status parsed = parseServerURL(serverURL);
  if (!parsed.Ok()) return utils::Wrap("invalid server URL format", parsed.Err());
  if (!utils::StartsWith(serverURL, "http://") && !utils::StartsWith(serverURL, "https://")) {
    return utils::Error("invalid server URL format. Must start with http:// or https://");
  }
  if (client::ServerHost(serverURL).empty()) return utils::Error("invalid server URL format. Must include a host");

  // The URL changes in memory before the save, and stays changed if saving fails.
  globals.Config.UpdateConfig([&](models::Config& c) { c.KestruneServer = serverURL; });
  const utils::Status savedConfig = globals.Config.SaveConfig();
  if (!savedConfig.Ok()) return utils::Wrap("failed to save config", savedConfig.Err());
  const utils::Status savedCredentials = globals.Config.SaveCredentials(apiID, apiKey);
  if (!savedCredentials.Ok()) return utils::Wrap("failed to save credentials", savedCredentials.Err());
  log.Info("Configuration saved successfully");
  log.Info("Config saved", {{"path", globals.Config.GetConfigFile()}});
  log.Info("Credentials saved", {{"path", globals.Config.GetConfig().CredentialsFile}});

  log.Info("Testing connection...");
  // A failed ping undoes nothing: both files keep the new values. The error is returned as it is,
  // since pingServer has already put its context in front.
  auto ping = pingServer(globals);
  if (!ping.Ok()) {
    log.Error("Connection test failed", {{"error", ping.Err()}});
    return ping.Err();
  }
  log.Info("✅ Connectivity test successful");
  log.Info("✅ API credentials are valid");
  return {};
}

}  // namespace kestrune::commands
