// The owner tool set: the ten function tools the assistant offers the
// model, fixed and rebuilt identically for every call.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/record.h"

namespace quarrix::desktopai {

struct toolFunction {
  std::string Name;
  std::string Description;
  base::JsonValue Parameters;  // an object; members sorted by name at every level

  static constexpr auto Fields() {
    return base::FieldList(base::J("name", &toolFunction::Name),
                           base::J("description", &toolFunction::Description),
                           base::J("parameters", &toolFunction::Parameters));
  }
  bool operator==(const toolFunction&) const = default;
};

struct tool {
  std::string Type;  // "function"
  toolFunction Function;

  static constexpr auto Fields() {
    return base::FieldList(base::J("type", &tool::Type), base::J("function", &tool::Function));
  }
  bool operator==(const tool&) const = default;
};

// The ten tools, in their fixed order.
std::vector<tool> ownerTools();

}  // namespace quarrix::desktopai
