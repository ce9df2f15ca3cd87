/*
 * Pins the fixed tool list that ownerTools() returns, both its order and its exact JSON form. The
 * first test walks the list beside a table of names and required arguments and checks that each
 * schema is closed to extra members. The second compares whole encoded strings, so a changed
 * description, limit or member order fails there.
 */
#include "internal/desktopai/tools.h"

#include <gtest/gtest.h>

namespace quarrix::desktopai {
namespace {

TEST(OwnerTools, TenFixedToolsInOrderEachClosedToExtraMembers) {
  struct Want {
    const char* name;
    // Compared as text, so the order of the names inside the list counts as well as their
    // presence.
    const char* required;  // the "required" list as encoded
  };
  const Want want[] = {
      {"host_probe", R"(["device_instance","platform","query","layer"])"},
      {"host_snapshot", R"(["device_instance","platform","section"])"},
      {"inspect_device", R"(["device_instance"])"},
      {"exec", R"(["device_instance","argv"])"},
      {"file_list", R"(["device_instance","path"])"},
      {"file_read", R"(["device_instance","path"])"},
      {"file_write", R"(["device_instance","path","content"])"},
      {"stop_tunnel", R"(["device_instance","id"])"},
      {"start_tunnel", R"(["device_instance","listen","target","minutes"])"},
      {"privileged_action", R"(["device_instance","action","unit"])"},
  };
  const auto tools = ownerTools();
  // An assertion rather than an expectation, because the loop indexes want by the size of tools
  // and would run past the table if the list were longer.
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); i++) {
    const tool& t = tools[i];
    EXPECT_EQ(t.Type, "function");
    EXPECT_EQ(t.Function.Name, want[i].name);
    const base::JsonValue* add = t.Function.Parameters.Find("additionalProperties");
    // Stops the test before the pointer is used; the tool's name in the message tells which row
    // failed.
    ASSERT_NE(add, nullptr) << want[i].name;
    EXPECT_EQ(add->kind(), base::JsonValue::Kind::kBool);
    EXPECT_FALSE(add->AsBool());
    EXPECT_EQ(base::EncodeJSON(*t.Function.Parameters.Find("required")), want[i].required);
  }
  EXPECT_EQ(ownerTools(), tools);  // rebuilt identically
}

TEST(OwnerTools, ToolsAreWrittenWithSchemaMembersSorted) {
  const auto tools = ownerTools();
  // Index 3 is exec, by the order the first test fixes. Inside parameters the members come out
  // alphabetically, so additionalProperties precedes properties, while the outer members keep
  // type, function and name, description, parameters.
  EXPECT_EQ(
      base::ToJSON(tools[3]),
      R"({"type":"function","function":{"name":"exec","description":"Run an exact argv command using the execution mode and account in the device context. New commands require approval; independent exact actions may be submitted together as a finite plan. Use /bin/sh -lc explicitly only when shell syntax is needed.","parameters":{"additionalProperties":false,"properties":{"argv":{"items":{"type":"string"},"maxItems":64,"minItems":1,"type":"array"},"device_instance":{"description":"Exact paired device instance ID from the system context","type":"string"},"timeout_seconds":{"maximum":120,"minimum":1,"type":"integer"}},"required":["device_instance","argv"],"type":"object"}}})");
  // Only the schema is encoded here, which covers enum lists: their values keep the order given
  // and are not sorted.
  EXPECT_EQ(
      base::EncodeJSON(tools[0].Function.Parameters),
      R"({"additionalProperties":false,"properties":{"device_instance":{"description":"Exact paired device instance ID from the system context","type":"string"},"layer":{"enum":["packages","processes","containers","paths"],"type":"string"},"platform":{"enum":["linux","darwin","windows"],"type":"string"},"query":{"description":"Software identifier, 1-48 alphanumeric/_.+- characters","type":"string"}},"required":["device_instance","platform","query","layer"],"type":"object"})");
}

}  // namespace
}  // namespace quarrix::desktopai
