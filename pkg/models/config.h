#pragma once

#include <map>
#include <string>

namespace kestrune::models {

struct Config {
  std::string KestruneServer;
  std::string APIVersion = "v1";
  std::string CredentialsFile = "/etc/kestrune/credentials.yml";
  std::string LogFile = "/etc/kestrune/logs/kestrune-agent.log";
  std::string LogLevel = "info";
  bool SkipSSLVerify = false;
  std::map<std::string, bool> Integrations;
  // The Ed25519 public key that signs updates (base64, or a PEM public key); empty: none.
  std::string UpdateSigningKey;

  bool operator==(const Config&) const = default;
};

struct Credentials {
  std::string APIID;
  std::string APIKey;

  bool operator==(const Credentials&) const = default;
};

}  // namespace kestrune::models
