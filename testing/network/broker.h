// An outside broker for tests: answers the console's broker requests on a
// private Unix socket, from the wire records alone, with knobs that bend
// each answer. A stream it accepts then echoes bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"

namespace quarrix::testing {

struct BrokerKnobs {
  std::optional<uint64_t> version;          // instead of the request's
  std::optional<uint32_t> idle_seconds;     // instead of the request's
  std::string error;                        // a refusal
  std::string session_id = std::string(32, 'b');
  std::string profile = "quarrix-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
  std::string curve = "X25519MLKEM768";
  uint64_t parents = 0;
  // The traffic sample a status request gets: source and sent bytes.
  std::string traffic_source;
  uint64_t traffic_sent = 0;
  bool stall = false;  // reads the request and never answers
};

// What the broker read of one request.
struct BrokerSeen {
  uint64_t version = 0;
  std::string stream;
  int64_t deadline = 0;
  std::string control;
  uint32_t idle_seconds = 0;
};

class TestBroker {
 public:
  // Listens at dir/core.sock; dir is made with mode 0700.
  static base::Result<std::unique_ptr<TestBroker>> Start(const std::string& dir,
                                                         BrokerKnobs knobs);
  ~TestBroker();
  const std::string& SocketPath() const { return path_; }
  void SetKnobs(BrokerKnobs knobs);
  std::vector<BrokerSeen> Seen() const;

 private:
  TestBroker() = default;
  void Serve(std::unique_ptr<base::Conn> conn);
  std::string path_;
  std::unique_ptr<base::Listener> listener_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  mutable std::mutex mu_;
  BrokerKnobs knobs_;
  std::vector<BrokerSeen> seen_;
  std::vector<std::shared_ptr<base::Conn>> live_;
  std::vector<std::jthread> threads_;
  std::jthread accept_;
};

// A broker socket at dir/core.sock, owned by this user, whose listening
// end runs as uid in a child process: the console's peer check must refuse
// it. Needs root; the child accepts one connection and exits.
base::Result<int> ForeignBroker(const std::string& dir, uint32_t uid);

}  // namespace quarrix::testing
