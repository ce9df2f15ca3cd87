// A scripted chat-completions server for tests: HTTP/1.1 on loopback, plain
// or TLS from its own test CA. It records every request (target, headers,
// exact body bytes) and answers each from the front of its script; once the
// script is empty it repeats its default answer. Written from the wire
// format only: it never uses the console's model client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

struct ModelRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The first header of that name (ignoring case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ModelReply {
  enum class Kind {
    kAnswer,       // status, headers, Content-Length and body
    kNoAnswer,     // reads the request and never answers
    kSlowHeaders,  // waits `pause` before answering
    kTrickle,      // the body in 1-byte pieces, `pause` apart
    kCut,          // announces the whole body, sends half and closes
    kHeld,         // waits until the test answers the request (Answer)
  };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds pause{0};
};

// One tool call of a scripted answer.
struct ScriptedCall {
  std::string id;
  std::string name;
  std::string arguments;  // sent as the JSON string's text
  std::string type = "function";
};

// Script building blocks.
ModelReply TextAnswer(std::string content, std::string reasoning = "");
ModelReply ToolCallAnswer(std::vector<ScriptedCall> calls, std::string content = "");
ModelReply LengthAnswer(std::string content);  // finish_reason "length"
ModelReply TwoChoices();
ModelReply ManyMembers(size_t members);  // one answer object with that many members
ModelReply StatusAnswer(int status, std::string body = "{\"error\":\"scripted\"}");
ModelReply BigAnswer(int status, size_t size);             // a body of `size` bytes under status
ModelReply Redirect(std::optional<std::string> location);  // 302
ModelReply NoAnswer();
// Holds the request until the test gives its answer with Answer.
ModelReply HeldAnswer();
// The provider check's marker call in its forms.
enum class MarkerForm { kRight, kExtraMember, kNumber, kTwoCalls };
ModelReply MarkerAnswer(std::string tool, std::string marker, MarkerForm form);

struct ModelServerOptions {
  bool tls = false;
  // Names in the certificate besides "localhost" and 127.0.0.1.
  std::vector<std::string> dns_names;
  uint16_t port = 0;  // 0 picks a free one
};

class ModelServer {
 public:
  static base::Result<std::unique_ptr<ModelServer>> Start(const ModelServerOptions& opts);
  ~ModelServer();

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string URL() const;
  const std::string& CAPEM() const { return ca_pem_; }

  void Push(ModelReply reply);
  // The answer once the script is empty; a tool-call answer here makes a
  // model that asks for the same tool for ever.
  void SetDefault(ModelReply reply);

  std::vector<ModelRequest> Requests() const;
  // Waits until at least n requests arrived, or until limit passed.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit) const;
  // The requests held now, as indexes into Requests(), oldest first.
  std::vector<size_t> Held() const;
  // The most requests held at one time so far.
  size_t MostHeld() const;
  // Answers held request `index` with reply (which may not itself be held).
  void Answer(size_t index, ModelReply reply);
  // Closes the listener and every connection, and joins the handlers.
  void Stop();

 private:
  ModelServer() = default;
  void AcceptLoop();
  void Serve(std::unique_ptr<base::Conn> conn);
  ModelReply Next();
  // Waits for d or until Stop; false when stopped.
  bool Pause(std::chrono::milliseconds d);
  // Waits for the test's answer to held request index; nullopt once stopped.
  std::optional<ModelReply> AwaitAnswer(size_t index);

  bool tls_ = false;
  uint16_t port_ = 0;
  std::string ca_pem_;
  ServerCtx server_ctx_;
  std::unique_ptr<base::Listener> listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<ModelReply> script_;
  ModelReply default_;
  std::vector<ModelRequest> requests_;
  std::map<size_t, std::optional<ModelReply>> held_;  // by request index
  size_t most_held_ = 0;
  std::vector<base::Conn*> live_;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

}  // namespace quarrix::testing
