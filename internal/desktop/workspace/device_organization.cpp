/*
 * Edits what the owner keeps about each device: name, remark, category, region, pin and a record
 * of use. Text is trimmed and validated first, then the instance is checked against the device
 * list, and the entry is edited inside core.updateConfig. UpdateDeviceLabel takes any listed
 * device and may remove its entry, while the other calls go through changeDeviceOrganization,
 * which needs a paired device and stores the entry even when it is empty.
 */
#include <string>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/desktop/workspace/internal.h"

namespace quarrix::desktop {
namespace {

constexpr uint64_t kMaxUseCount = uint64_t{1} << 53;  // exact in a JSON number

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Status Workspace::UpdateDeviceLabel(std::string instance, std::string name, std::string remark) {
  if (instance.empty() || instance.size() > kMaxLabelInstance) {
    return base::Error("invalid device instance");
  }
  name = Trim(name);
  remark = Trim(remark);
  // Runs on the trimmed text, so what is checked is exactly what is stored and outer blanks do not
  // count towards a length limit.
  TRY(validateDeviceLabel({.Name = name, .Remark = remark}));
  std::vector<admincore::DeviceView> listed = TRY(core.devices());
  bool found = false;
  for (const admincore::DeviceView& d : listed) found = found || d.Instance == instance;
  if (!found) return base::Error("device is not in the local trust store");
  return core.updateConfig([&](DesktopConfig& cfg) -> base::Status {
    DeviceLabel label;
    if (auto it = cfg.DeviceLabels.find(instance); it != cfg.DeviceLabels.end()) label = it->second;
    // The entry goes only if nothing else is kept in it. Clearing the name of a pinned device
    // leaves the entry, with an empty name and the pin.
    if (name.empty() && remark.empty() && label.Category.empty() && label.Region.empty() &&
        !label.Pinned && label.UseCount == 0) {
      cfg.DeviceLabels.erase(instance);
      return base::Ok();
    }
    label.Name = name;
    label.Remark = remark;
    cfg.DeviceLabels[instance] = std::move(label);
    return base::Ok();
  });
}

base::Status Workspace::changeDeviceOrganization(const std::string& instance,
                                           const std::function<void(DeviceLabel&)>& change) {
  std::vector<admincore::DeviceView> listed = TRY(core.devices());
  bool paired = false;
  for (const admincore::DeviceView& d : listed) {
    // Instance and status must match on the same row, so a pending device is refused here.
    paired = paired || (d.Instance == instance && d.Status == "paired");
  }
  if (!paired) return base::Error("exact paired device required");
  return core.updateConfig([&](DesktopConfig& cfg) -> base::Status {
    DeviceLabel label;
    // A device without an entry starts from a default label. The change sets only its own fields,
    // so setting a region keeps an earlier name.
    if (auto it = cfg.DeviceLabels.find(instance); it != cfg.DeviceLabels.end()) label = it->second;
    change(label);
    cfg.DeviceLabels[instance] = std::move(label);
    return base::Ok();
  });
}

base::Status Workspace::UpdateDeviceOrganization(std::string instance, std::string category,
                                           bool pinned) {
  category = Trim(category);
  TRY(validateDeviceLabel({.Category = category}));
  return changeDeviceOrganization(instance, [&](DeviceLabel& l) {
    l.Category = category;
    l.Pinned = pinned;
  });
}

base::Status Workspace::UpdateDeviceDetails(std::string instance, std::string name, std::string remark,
                                      std::string category, bool pinned) {
  name = Trim(name);
  remark = Trim(remark);
  category = Trim(category);
  TRY(validateDeviceLabel({.Name = name, .Remark = remark, .Category = category}));
  return changeDeviceOrganization(instance, [&](DeviceLabel& l) {
    l.Name = name;
    l.Remark = remark;
    l.Category = category;
    l.Pinned = pinned;
  });
}

base::Status Workspace::UpdateDeviceRegion(std::string instance, std::string region) {
  region = Trim(region);
  TRY(validateDeviceLabel({.Region = region}));
  return changeDeviceOrganization(instance, [&](DeviceLabel& l) { l.Region = region; });
}

base::Status Workspace::RecordDeviceUse(std::string instance) {
  // Taken before the update starts, so the time is that of the call and not of a later moment
  // inside updateConfig.
  const std::string used = base::FormatRFC3339Nano(core.now());
  return changeDeviceOrganization(instance, [&](DeviceLabel& l) {
    // The count stops at the limit, because one more could not be told apart in a double. LastUsed
    // still moves on.
    if (l.UseCount < kMaxUseCount) l.UseCount++;
    l.LastUsed = used;
  });
}

}  // namespace quarrix::desktop
