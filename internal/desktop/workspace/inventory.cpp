#include <optional>

#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/desktop/workspace/internal.h"

namespace quarrix::desktop {
namespace {

inline constexpr std::string_view kInventorySchema = "quarrix.device-inventory/v1";

struct Inventory {
  std::string Schema;
  std::string CreatedAt;
  std::optional<std::vector<admincore::DeviceView>> Devices;  // [] when none
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("schema", &Inventory::Schema), J("created_at", &Inventory::CreatedAt),
                           J("devices", &Inventory::Devices));
  }
};

}  // namespace

base::Status Workspace::ExportDeviceInventory(std::string output_path) {
  std::vector<admincore::DeviceView> listed = TRY(core.devices());
  Inventory inv{std::string(kInventorySchema), base::FormatRFC3339(core.now()), std::move(listed)};
  const std::string text = base::ToJSONIndent(inv, "", "  ");

  // A path that exists already is the system's error; nothing is replaced,
  // and a failed write leaves no partial file behind.
  return base::WriteFileOnce(output_path, base::AsBytes(text));
}

}  // namespace quarrix::desktop
