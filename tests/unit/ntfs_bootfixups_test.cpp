// SPDX-License-Identifier: GPL-3.0-or-later
// Boot configuration fix-ups: partition offsets in Boot\BCD and ReAgent.xml.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/ntfs/bootfixups.h"
#include "platform/endian.h"

namespace korv {
namespace {

// Partitions of the run: source offset -> target offset.
bool Map(uint64_t source, uint64_t& target) {
  // A callback for FixBcd and FixReAgent must match the exact start of a partition and return
  // false otherwise, leaving target untouched. This pair has seven digits on both sides, so
  // replacing it in text keeps the length.
  if (source == 1048576) {
    target = 2097152;
    return true;
  }
  // Nine digits become ten here, which is what makes the XML text grow by one byte.
  if (source == 105906176) {
    target = 1000000000;
    return true;
  }
  if (source == 999) {  // maps onto itself
    target = 999;
    return true;
  }
  return false;
}

// One partition element of a store: offset, the type word, the disk signature.
void PutElement(std::vector<uint8_t>& d, size_t at, uint64_t offset, uint32_t type, uint32_t signature) {
  // The element spans 28 bytes from at, so the buffer must reach at least at + 28. Bytes 8 to 19
  // are not written and keep whatever the caller filled in.
  Put64(d.data() + at, offset);
  Put32(d.data() + at + 20, type);
  Put32(d.data() + at + 24, signature);
}

// Only the first row meets all conditions; each other row breaks one of them and expects its
// offset back unchanged.
TEST(BootFixups, BcdElementsOfTheSourceDiskAreMapped) {
  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t type;
    uint32_t signature;
    uint64_t expect;
  } cases[] = {
      {"copied partition", 1048576, 1, 0xA1B2C3D4, 2097152},
      {"another disk's signature", 1048576, 1, 0x11111111, 1048576},
      {"no partition starts there", 7340032, 1, 0xA1B2C3D4, 7340032},
      {"not an MBR partition element", 1048576, 0, 0xA1B2C3D4, 1048576},
  };
  for (const Case& c : cases) {
    // The filler is not zero, so a stray write of zeros would show too. Position 36 is a multiple
    // of four but not of eight: a search in steps of eight bytes from the start would miss the
    // element.
    std::vector<uint8_t> d(256, 0x5A);
    PutElement(d, 36, c.offset, c.type, c.signature);
    std::vector<uint8_t> before = d;
    FixBcd(d.data(), d.size(), 0xA1B2C3D4, Map);
    EXPECT_EQ(Get64(d.data() + 36), c.expect) << c.what;
    // The offset takes bytes 36 to 43. Comparing from 44 onwards and, below, the first 36 bytes
    // proves that nothing else in the store changed.
    EXPECT_EQ(std::memcmp(d.data() + 44, before.data() + 44, d.size() - 44), 0) << c.what;
    EXPECT_EQ(std::memcmp(d.data(), before.data(), 36), 0) << c.what;
  }
}

TEST(BootFixups, BcdWithTwoElementsAndASignatureOfZero) {
  std::vector<uint8_t> d(200, 0);
  PutElement(d, 8, 1048576, 1, 0xCAFEBABE);
  PutElement(d, 100, 105906176, 1, 0xCAFEBABE);
  std::vector<uint8_t> before = d;
  // A disk signature of zero matches nothing, although Map knows both offsets. The return value
  // counts the elements changed, hence 0 here and 2 with the right signature.
  EXPECT_EQ(FixBcd(d.data(), d.size(), 0, Map), 0);
  EXPECT_EQ(d, before);
  EXPECT_EQ(FixBcd(d.data(), d.size(), 0xCAFEBABE, Map), 2);
  EXPECT_EQ(Get64(d.data() + 8), 2097152u);
  EXPECT_EQ(Get64(d.data() + 100), 1000000000u);
  // An element cut by the end of the data is not touched.
  std::vector<uint8_t> cut(30, 0);
  PutElement(cut, 0, 1048576, 1, 0xCAFEBABE);
  // The signature fills bytes 24 to 27, so a length of 27 cuts off its last byte. The buffer
  // itself has 30 bytes; only the length passed in tells FixBcd where to stop.
  EXPECT_EQ(FixBcd(cut.data(), 27, 0xCAFEBABE, Map), 0);
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(BootFixups, ReAgentOffsetGrowsByOneDigit) {
  const std::string head = "<?xml version='1.0' encoding='utf-8'?>\r\n<WindowsRE version=\"2.0\"><WinreBCD id=\"{x}\"/>"
                           "<pbrImageLocation path=\"\\Recovery\\WindowsRE\\Winre.wim\" id=\"0\" offset=\"";
  const std::string tail = "\" guid=\"{0}\" />\r\n</WindowsRE>\r\n";
  std::vector<uint8_t> in = Bytes(head + "105906176" + tail);
  std::vector<uint8_t> out;
  uint64_t length = 0;
  ASSERT_TRUE(FixReAgent(in.data(), in.size(), 4096, Map, out, length));
  // 105906176 turns into 1000000000, one digit more. The third argument sets the size of the
  // output buffer, while length reports how much of it is text; the byte behind the text is zero.
  EXPECT_EQ(length, in.size() + 1);
  EXPECT_EQ(out.size(), 4096u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), head + "1000000000" + tail);
  EXPECT_EQ(out[length], 0);
}

TEST(BootFixups, ReAgentLeftAloneWhenNothingMatches) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no element", "<WindowsRE><WinreLocation offset=\"1048576\"/></WindowsRE>"},
      {"no offset attribute", "<PBRImageLocation path=\"x\" id=\"0\"/>"},
      {"offset of 0", "<PBRImageLocation offset=\"0\"/>"},
      {"no partition there", "<PBRImageLocation offset=\"4096\"/>"},
      {"same place", "<PBRImageLocation offset=\"999\"/>"},
      {"unclosed quote", "<PBRImageLocation offset=\"1048576/>"},
      {"unclosed tag", "<PBRImageLocation offset=\"1048576\""},
      {"offset outside the tag", "<PBRImageLocation id=\"0\"> offset=\"1048576\""},
  };
  // False covers both text that cannot be parsed and text that needs no change: offset 999 maps
  // onto itself, so there is nothing to rewrite.
  for (const Case& c : cases) {
    std::vector<uint8_t> in = Bytes(c.text);
    std::vector<uint8_t> out;
    uint64_t length = 0;
    EXPECT_FALSE(FixReAgent(in.data(), in.size(), 4096, Map, out, length)) << c.what;
  }
  // Tag and attribute names compare without case; the first PBRImageLocation element counts.
  std::vector<uint8_t> in = Bytes("<a/><PBRIMAGELOCATION Offset=\"1048576\"/>");
  std::vector<uint8_t> out;
  uint64_t length = 0;
  ASSERT_TRUE(FixReAgent(in.data(), in.size(), 512, Map, out, length));
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), "<a/><PBRIMAGELOCATION Offset=\"2097152\"/>");
}

// The whole path has to match once the drive is removed. A longer name such as BCD.LOG, or the
// right file name in another folder, is refused.
TEST(BootFixups, PathTests) {
  EXPECT_TRUE(IsBcdPath(PathWithoutDrive(u"C:\\Boot\\BCD")));
  EXPECT_TRUE(IsBcdPath(PathWithoutDrive(u"\\boot\\bcd")));
  EXPECT_FALSE(IsBcdPath(PathWithoutDrive(u"\\Boot\\BCD.LOG")));
  EXPECT_FALSE(IsBcdPath(PathWithoutDrive(u"\\EFI\\Microsoft\\Boot\\BCD")));
  EXPECT_TRUE(IsReAgentPath(PathWithoutDrive(u"\\Recovery\\WindowsRE\\ReAgent.xml")));
  EXPECT_TRUE(IsReAgentPath(PathWithoutDrive(u"D:\\Windows\\System32\\Recovery\\REAGENT.XML")));
  EXPECT_FALSE(IsReAgentPath(PathWithoutDrive(u"\\Recovery\\ReAgent.xml")));
}

}  // namespace
}  // namespace korv
