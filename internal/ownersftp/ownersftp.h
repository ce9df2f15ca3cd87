// The device owner's file work over the device's own SSH service: `ssh`
// with its "sftp" subsystem through a loopback tunnel of the device client,
// speaking SFTP on the process's standard streams. One operation at a time
// per Client; Close may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/views.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/sftp/sftp.h"

namespace quarrix::ownersftp {

inline constexpr auto kSessionLifetime = std::chrono::minutes(30);
inline constexpr auto kConnectTimeout = std::chrono::seconds(35);
inline constexpr size_t kMaxListEntries = 10000;
inline constexpr uint64_t kMaxTextBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxPathBytes = 4096;

class Client {
 public:
  // Opens the session as user to the device's SSH service, its host key
  // checked under alias; windows skips every permission and ownership step
  // of uploads.
  static base::Result<std::unique_ptr<Client>> ConnectAs(const base::Context& ctx,
                                                         const admincore::Client& device,
                                                         std::string_view alias,
                                                         std::string_view user, bool windows);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the session; further calls do nothing.
  void Close();
  // True once the session has ended (closed, expired, or broken by the
  // server): its owner opens a new one.
  bool Broken() const;

  // The protocol session and its context (ended by Close and by the
  // session's 30 minutes), for the requests the owner file sessions make
  // on it directly.
  sftp::Session& Protocol();
  const base::Context& SessionContext() const;

  base::Result<admincore::RemoteFileResult> List(const base::Context& ctx, std::string_view path);
  // The text and its SHA-256 in lowercase hexadecimal.
  base::Result<std::pair<std::string, std::string>> ReadText(std::string_view path);
  base::Result<admincore::TransferResult> Upload(std::string_view path, base::Reader& source,
                                                 bool overwrite, std::string_view expected_digest);
  // Temporary names of uploads that this session ended before it could
  // remove them; a later session of the same device removes them.
  std::vector<std::string> Leftovers() const;

  // The package's own steps build a Client from its state.
  struct State;
  explicit Client(std::unique_ptr<State> s);

 private:
  // Removes an upload's temporary name, through a fresh session when the
  // server broke this one.
  void RemoveTemp(const std::string& temp);
  std::unique_ptr<State> s_;
};

base::Status ValidatePath(std::string_view path);

// The entry's mode word from its POSIX mode: the nine permission bits, and
// the type and special bits moved to their own places.
uint32_t ModeWord(uint32_t posix_mode);

}  // namespace quarrix::ownersftp
