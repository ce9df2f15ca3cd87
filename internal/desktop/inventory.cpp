/*
 * Writes the console's device list to a new file as indented JSON, for the caller to keep. The
 * rows come from devices() and the whole text is built in memory before the file is opened, so a
 * failed listing leaves no file behind.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/desktop/app.h"

namespace quarrix::desktop {
namespace {

inline constexpr std::string_view kInventorySchema = "quarrix.device-inventory/v1";

struct Inventory {
  std::string Schema;
  std::string CreatedAt;
  std::optional<std::vector<admincore::DeviceView>> Devices;  // [] when none
  static constexpr auto Fields() {
    using base::J;
    return std::make_tuple(J("schema", &Inventory::Schema), J("created_at", &Inventory::CreatedAt),
                           J("devices", &Inventory::Devices));
  }
};

}  // namespace

base::Status App::ExportDeviceInventory(std::string output_path) {
  std::vector<admincore::DeviceView> listed = TRY(devices());
  Inventory inv{std::string(kInventorySchema), base::FormatRFC3339(now()), std::move(listed)};
  const std::string text = base::ToJSONIndent(inv, "", "  ");

  // A path that exists already is the system's error; nothing is replaced.
  base::UniqueFd fd(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::PathError("open", output_path, errno);
  base::Status written = base::WriteFd(fd.Get(), base::AsBytes(text));
  // Some file systems report a lost write only at close, so its result counts too. Release gives
  // up ownership first, which keeps UniqueFd from closing the descriptor again; an earlier write
  // error is kept.
  int closed = ::close(fd.Release());
  if (written && closed != 0) written = base::PathError("close", output_path, errno);
  if (!written) {
    // A partial file would block every retry: it goes.
    ::unlink(output_path.c_str());
    return written.error();
  }
  return base::Ok();
}

}  // namespace quarrix::desktop
