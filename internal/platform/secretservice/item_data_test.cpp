/*
 * Pins the exact written form, then checks that each readable form gives the expected text and
 * that damaged payloads fail with the decoder's own prefix.
 */
#include "internal/platform/secretservice/item_data.h"

#include <gtest/gtest.h>

namespace quarrix::platform::secretservice {
namespace {

TEST(ItemData, WritesMarkedPaddedBase64) {
  // The four bytes split into "AQI", giving QVFJ, and "D", giving RA==.
  EXPECT_EQ(EncodeItemData("AQID"), "quarrix-item-base64:QVFJRA==");
}

TEST(ItemData, ReadsEveryForm) {
  struct Case {
    std::string_view data;
    std::string_view text;
  } cases[] = {
      {"quarrix-item-base64:QVFJRA==", "AQID"},
      {"  quarrix-item-base64:QVFJRA==\n", "AQID"},
      {"quarrix-item-hex:41514944", "AQID"},
      {"AQID", "AQID"},
      {" \tAQID\r\n", "AQID"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeItemData(c.data);
    ASSERT_TRUE(got) << c.data << ": " << got.error().Message();
    EXPECT_EQ(*got, c.text) << c.data;
  }
}

TEST(ItemData, RefusesBrokenPayloads) {
  // In order: missing padding, characters outside Base64, an odd digit count, and letters that are
  // not hexadecimal.
  for (std::string_view data : {"quarrix-item-base64:QVFJRA", "quarrix-item-base64:!!!!",
                                "quarrix-item-hex:4151494", "quarrix-item-hex:zz"}) {
    auto got = DecodeItemData(data);
    ASSERT_FALSE(got) << data;
    EXPECT_TRUE(got.error().Message().starts_with("decode keyring item data: ")) << data;
  }
}

}  // namespace
}  // namespace quarrix::platform::secretservice
