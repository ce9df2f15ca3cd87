/*
 * Feeds ExtractStringFromXML text held in memory, so no file or system tool takes part. One table
 * covers both accepted and refused lists, most of the accepted ones drawn from a single shared
 * document; a separate test covers the size limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/platform/plist/plist.h"

namespace quarrix::platform::plist {
namespace {

// Wraps dictionary content in the usual header. Its DOCTYPE names an external DTD but declares no
// entities, so each accepted case also shows that such a header is no ground for refusal.
std::string Doc(std::string_view dict) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         std::string(dict) + "</dict>\n</plist>\n";
}

TEST(PlistTest, TopLevelStrings) {
  struct Case {
    std::string name;
    std::string xml;
    std::string key;
    std::optional<std::string> want;  // nullopt: an error
  };
  // Mixes value types on purpose: reaching the later keys means stepping over a comment, an
  // integer and a nested dictionary.
  const std::string info =
      Doc("  <key>CFBundleExecutable</key>\n  <string>Quarrix</string>\n"
          "  <!-- a comment -->\n"
          "  <key>CFBundleVersion</key><integer>7</integer>\n"
          "  <key>Nested</key><dict><key>Inner</key><string>x</string></dict>\n"
          "  <key>QuarrixReleaseVersion</key><string> 1.2.3\n</string>\n"
          "  <key>Escaped</key><string>a &amp; b<![CDATA[ <c>]]></string>\n"
          "  <key>Empty</key><string/>\n");
  // An empty <string/> is a found value, hence "" and not nullopt. The case with two keys in a row
  // asks for L, which does have a string after it, and still expects an error because K has none.
  // The truncated case asks for the first key, whose pair lies whole within the half that is kept:
  // the document must be refused for not parsing, even though the answer could be seen in it.
  const Case cases[] = {
      {"plain", info, "CFBundleExecutable", "Quarrix"},
      {"blanks kept for the caller", info, "QuarrixReleaseVersion", " 1.2.3\n"},
      {"escapes and CDATA", info, "Escaped", "a & b <c>"},
      {"empty string", info, "Empty", ""},
      {"integer is no string", info, "CFBundleVersion", std::nullopt},
      {"nested keys are not top level", info, "Inner", std::nullopt},
      {"dictionary is no string", info, "Nested", std::nullopt},
      {"missing key", info, "CFBundleIdentifier", std::nullopt},
      {"repeated key", Doc("<key>K</key><string>a</string><key>K</key><string>b</string>"), "K",
       std::nullopt},
      {"key without value", Doc("<key>K</key>"), "K", std::nullopt},
      {"two keys in a row", Doc("<key>K</key><key>L</key><string>b</string>"), "L", std::nullopt},
      {"element inside the string", Doc("<key>K</key><string>a<b/></string>"), "K", std::nullopt},
      {"root is not plist", "<dict><key>K</key><string>a</string></dict>", "K", std::nullopt},
      {"two dictionaries", "<plist><dict><key>K</key><string>a</string></dict><dict/></plist>", "K",
       std::nullopt},
      {"array at the top", "<plist><array><string>a</string></array></plist>", "K", std::nullopt},
      {"not XML", "CFBundleExecutable = Quarrix;", "CFBundleExecutable", std::nullopt},
      {"truncated", info.substr(0, info.size() / 2), "CFBundleExecutable", std::nullopt},
      {"binary form", std::string("bplist00\xd1\x01\x02", 11), "K", std::nullopt},
      {"internal entity",
       "<!DOCTYPE plist [<!ENTITY e \"Quarrix\">]><plist><dict><key>K</key>"
       "<string>&e;</string></dict></plist>",
       "K", std::nullopt},
      {"external entity",
       "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><plist><dict>"
       "<key>K</key><string>&e;</string></dict></plist>",
       "K", std::nullopt},
  };
  // The trace puts the case name into a failure message, as all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractStringFromXML(c.xml, c.key);
    if (c.want) {
      // Must be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(PlistTest, OversizedListIsRefusedUnread) {
  // The value alone is kMaxPlistSize characters long, so the markup around it takes the total past
  // the limit. The text is otherwise well formed and would yield K.
  std::string big = Doc("<key>K</key><string>" + std::string(kMaxPlistSize, 'a') + "</string>");
  EXPECT_FALSE(ExtractStringFromXML(big, "K").has_value());
}

}  // namespace
}  // namespace quarrix::platform::plist
