// The device client's configuration, what one Client is made from, and the
// relay rules that every reader of a configuration applies before handing
// one to the client.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::admincore {

inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kMaxConnectTimeout = std::chrono::minutes(5);

struct Config {
  std::map<std::string, std::string> RelayAddressOverrides;
  std::vector<std::string> P2PSTUN;
  bool P2PPortPrediction = false;
  std::string RelayInterface;
  std::string TransportMode;
  int SessionIdleMinutes = 0;
  int ConnectionIdleMinutes = 0;
  bool Reuse = false;        // never serialised
  std::string BrokerSocket;  // never serialised
  std::string StatePath;
  std::string KeyDir;
  std::string KeyStore;
  std::string RelayURL;
  std::string Route;
  std::string TokenFile;
  std::string RelayCA;
  std::string RelayServerName;
  std::string AgentSubject;
  std::string AgentInstance;
  std::chrono::nanoseconds ConnectTimeout{};  // never serialised (a base::Duration)

  // Text keys in CBOR too: brokers receive the same members.
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    using base::kOmitEmpty;
    using base::TF;
    using C = Config;
    return base::FieldList(
        TF("relay_address_overrides", "relay_address_overrides", &C::RelayAddressOverrides,
           kOmitEmpty),
        TF("p2p_stun", "p2p_stun", &C::P2PSTUN, kOmitEmpty),
        TF("p2p_port_prediction", "p2p_port_prediction", &C::P2PPortPrediction, kOmitEmpty),
        TF("relay_interface", "relay_interface", &C::RelayInterface, kOmitEmpty),
        TF("transport_mode", "transport_mode", &C::TransportMode, kOmitEmpty),
        TF("session_idle_minutes", "session_idle_minutes", &C::SessionIdleMinutes, kOmitEmpty),
        TF("connection_idle_minutes", "connection_idle_minutes", &C::ConnectionIdleMinutes,
           kOmitEmpty),
        TF("state_path", "state_path", &C::StatePath), TF("key_dir", "key_dir", &C::KeyDir),
        TF("key_store", "key_store", &C::KeyStore), TF("relay_url", "relay_url", &C::RelayURL),
        TF("route", "route", &C::Route), TF("token_file", "token_file", &C::TokenFile),
        TF("relay_ca", "relay_ca", &C::RelayCA, kOmitEmpty),
        TF("relay_server_name", "relay_server_name", &C::RelayServerName, kOmitEmpty),
        TF("agent_subject", "agent_subject", &C::AgentSubject, kOmitEmpty),
        TF("agent_instance", "agent_instance", &C::AgentInstance, kOmitEmpty));
  }

  bool operator==(const Config&) const = default;
};

// A relay URL the client dials: scheme wss (any case), a host name, no user
// information, query or fragment (not even an empty "?" or "#"); any path.
bool StrictRelayURL(std::string_view text);

// A relay route travels as a request header value: a control character
// (C0 or DEL) would end the header early or add one of its own.
bool RelayRouteHasControl(std::string_view route);
extern const base::Error ErrRelayRouteControl;

// The platform's admin state and key paths, the platform key store and the
// default connect timeout.
base::Result<Config> DefaultConfig();
// The configuration New accepts: checked, with the empty paths, key store
// and connect timeout taken from DefaultConfig.
base::Result<Config> ValidateConfig(Config c);

}  // namespace quarrix::admincore
