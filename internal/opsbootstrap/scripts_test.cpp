/*
 * Compares the embedded document with the script files in the source tree, byte for byte and in
 * the order of kEmbeddedScriptNames, then fetches each text again through EmbeddedScript. The
 * files are found through QUARRIX_SOURCE_DIR, so the first test fails at once when that variable
 * is unset. The second test covers names the lookup must refuse.
 */
#include "internal/opsbootstrap/scripts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/json.h"

namespace quarrix::opsbootstrap {
namespace {

// An unset variable and a file that cannot be opened both give an empty string, so the caller has
// to treat empty as a failure.
std::string SourceFile(std::string_view name) {
  const char* src = std::getenv("QUARRIX_SOURCE_DIR");
  if (src == nullptr) return "";
  std::ifstream in(std::string(src) + "/internal/opsbootstrap/scripts/" + std::string(name),
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedScripts, DocumentHoldsTheSevenFilesInOrder) {
  ASSERT_NE(std::getenv("QUARRIX_SOURCE_DIR"), nullptr);
  auto doc = base::ParseJSON(EmbeddedScriptsJSON());
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_EQ(doc->kind(), base::JsonValue::Kind::kObject);
  ASSERT_EQ(doc->Members().size(), kEmbeddedScriptNames.size());
  for (size_t i = 0; i < kEmbeddedScriptNames.size(); ++i) {
    const auto& member = doc->Members()[i];
    EXPECT_EQ(member.name, kEmbeddedScriptNames[i]);
    const std::string file = SourceFile(member.name);
    ASSERT_FALSE(file.empty()) << member.name;
    EXPECT_EQ(member.value.Text(), file) << member.name;
    auto text = EmbeddedScript(member.name);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, file) << member.name;
  }
}

TEST(EmbeddedScripts, UnknownNameIsRefused) {
  // Names match exactly: a missing extension or other letter case gets the same error as a wholly
  // unknown name.
  for (std::string_view name : {"", "linux", "LINUX.PY", "register-route.py", "windows.py"}) {
    auto text = EmbeddedScript(name);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().Message(), "unknown installer script");
  }
}

}  // namespace
}  // namespace quarrix::opsbootstrap
