// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/crc32.h"
#include "platform/errors.h"
#include "platform/formatutil.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"

namespace korv {
namespace {

// Checks the small platform helpers on fixed inputs: checksums, bit ranges, text forms, string
// lists, UTF-16, error codes and the clone log. Checksums and bit ranges are also compared with
// slow, plain models worked out in the test itself. The log tests share a fixture that sets a
// temporary result folder; they open the log, write, close it and then read the file back as
// UTF-16.
TEST(Crc32, MatchesKnownValues) {
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  // Slicing path and byte path agree on odd lengths and split updates.
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t whole = Crc32(data.data(), data.size());
  // The finished CRC of one part is the start value for the next, beginning with 0. The split at
  // 333 also makes the second call start at an odd offset.
  uint32_t split = Crc32Update(Crc32Update(0, data.data(), 333), data.data() + 333, 667);
  EXPECT_EQ(whole, split);
  // The reference takes one bit at a time, starting from all ones and inverted at the end, so it
  // shares no table with the tested code.
  uint32_t bitwise = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    bitwise ^= b;
    for (int k = 0; k < 8; ++k) bitwise = (bitwise & 1) ? 0xEDB88320u ^ (bitwise >> 1) : bitwise >> 1;
  }
  EXPECT_EQ(whole, ~bitwise);
}

TEST(BitMap, RangesAgreeWithBitByBitModel) {
  // Every range operation is checked against a plain vector<bool> on ranges crossing byte and
  // 64-bit word edges.
  const uint64_t n = 300;
  struct Case {
    // For example, {63, 130} covers bits 63 to 192 and so crosses the word edges at 64, 128 and
    // 192. {17, 0} is an empty range that must change nothing.
    uint64_t start, count;
  } cases[] = {{0, 1}, {0, 8}, {3, 5}, {7, 2}, {5, 70}, {64, 64}, {63, 130}, {1, 298}, {299, 1}, {17, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> map(n / 8 + 1, 0);
    std::vector<bool> model(n, false);
    BitSetRange(map.data(), c.start, c.count);
    for (uint64_t i = c.start; i < c.start + c.count; ++i) model[i] = true;
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(BitTest(map.data(), i), model[i]) << c.start << "+" << c.count << " @" << i;
    EXPECT_EQ(BitCount(map.data(), 0, n), c.count);
    // The run ends at the first clear bit after the range or at the limit, so it equals the count,
    // also when the range reaches bit 299.
    EXPECT_EQ(BitRunSet(map.data(), c.start, n - c.start), c.count);
    if (c.count) {
      EXPECT_FALSE(BitsAllClear(map.data(), 0, n));
      EXPECT_EQ(BitRunClear(map.data(), 0, n), c.start);
    }
    // Clears all but the first bit of the range: {5, 70} clears 69 bits from bit 6 and leaves bit
    // 5. An empty range clears nothing.
    BitClearRange(map.data(), c.start + (c.count ? 1 : 0), c.count ? c.count - 1 : 0);
    EXPECT_EQ(BitCount(map.data(), 0, n), c.count ? 1u : 0u);
  }
  std::vector<uint8_t> map(8, 0);
  BitSet(map.data(), 9);
  // Bits count from the lowest one in each byte, so bit 9 is bit 1 of byte 1.
  EXPECT_EQ(map[1], 0x02);
  BitClear(map.data(), 9);
  EXPECT_EQ(map[1], 0);
}

TEST(Format, SizeAndThousandsTexts) {
  // Below 1024 there is no unit or fraction; 1536 / 1024 gives 1.50K. T is the largest unit, so
  // 5000 of them stay 5000.00T.
  struct {
    uint64_t v;
    const char* text;
  } sizes[] = {{0, "0"}, {1023, "1023"}, {1024, "1.00K"}, {1536, "1.50K"}, {1048576, "1.00M"},
               {5ull << 30, "5.00G"}, {3ull << 40, "3.00T"}, {5000ull << 40, "5000.00T"}};
  for (auto& s : sizes) EXPECT_EQ(SizeText2(s.v), s.text) << s.v;
  struct {
    uint64_t v;
    const char* text;
  } th[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1000000, "1,000,000"}, {1234567, "1,234,567"}, {1002003, "1,002,003"}};
  for (auto& t : th) EXPECT_EQ(Utf16ToUtf8(ThousandsText(t.v)), t.text) << t.v;
  // Two decimal digits each for the last two parts: 10203 is 1, 02 and 03.
  EXPECT_EQ(VersionText(10203), "1.02.03");
  EXPECT_EQ(CeilDiv(0, 512), 0u);
  EXPECT_EQ(CeilDiv(512, 512), 1u);
  EXPECT_EQ(CeilDiv(513, 512), 2u);
  // Reading stops at the first character that is not a digit, so a minus sign at the start gives
  // 0.
  EXPECT_EQ(ParseDecimal("123abc"), 123u);
  EXPECT_EQ(ParseDecimal("-5"), 0u);
  EXPECT_EQ(ParseDecimal(""), 0u);
}

TEST(MultiStringTest, AppendUniqueFindAndSize) {
  MultiString list;
  MultiStringAppendUnique(list, u"alpha");
  MultiStringAppendUnique(list, u"Beta");
  MultiStringAppendUnique(list, u"ALPHA");  // already present, compared without case
  EXPECT_EQ(MultiStringItems(list), (std::vector<std::u16string>{u"alpha", u"Beta"}));
  // Counted in UTF-16 units: each item with its NUL, then one NUL that ends the list, 12 in all.
  EXPECT_EQ(MultiStringSize(list), 6u + 5u + 1u);
  // The result is a unit offset and not an item index: "Beta" starts after the 6 units of "alpha"
  // and its NUL.
  EXPECT_EQ(MultiStringFind(list, u"beta"), 6);
  EXPECT_EQ(MultiStringFind(list, u"gamma"), -1);
  EXPECT_EQ(list.back(), u'\0');
}

TEST(Utf16, CaseFoldingAndCollation) {
  EXPECT_TRUE(EqualsNoCase(u"Windows", u"WINDOWS"));
  EXPECT_FALSE(EqualsNoCase(u"ABC", u"AB"));
  // Full-width letters do not equal ASCII letters, but collate equal after mapping and sort after.
  EXPECT_FALSE(EqualsNoCase(u"\uFF21\uFF22\uFF23", u"abc"));
  // After mapping both texts are equal, so the first differing units decide, taken in upper case:
  // 0xFF21 against 0x41 for the letter a.
  EXPECT_EQ(CollateCompare(u"\uFF21\uFF22\uFF23", u"abc"), 0xFF21 - 0x41);
  EXPECT_GT(CollateCompare(u"b", u"A"), 0);
  EXPECT_TRUE(EndsWithNoCase(u"C:\\Users\\x\\AppData\\Local", u"\\appdata\\local"));
  // A suffix longer than the text must be false and not give a start position below zero.
  EXPECT_FALSE(EndsWithNoCase(u"Local", u"\\AppData\\Local"));
  EXPECT_EQ(FoldUpper(u'\u03B1'), u'\u0391');
  // Round trip through UTF-8 with a supplementary character.
  std::u16string s = u"Gr\u00FC\u00DFe \U0001F600 \u65E5\u672C";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
  // The byte 0xFF cannot occur in UTF-8 and becomes one replacement character.
  EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string(1, 0xFFFD));
}

TEST(Errors, ErrnoMappingAndTexts) {
  EXPECT_EQ(ErrnoToCode(ENOENT), 2);
  EXPECT_EQ(ErrnoToCode(EACCES), 5);
  EXPECT_EQ(ErrnoToCode(EPERM), 5);
  EXPECT_EQ(ErrnoToCode(ENOSPC), 112);
  EXPECT_EQ(ErrnoToCode(EIO), 1117);
  EXPECT_EQ(ErrnoToCode(EBUSY), 170);
  // An errno value without a code of its own is added to 0x20000000, which keeps it apart from the
  // mapped codes; SystemErrorText must still find a text for it.
  EXPECT_EQ(ErrnoToCode(ELOOP), 0x20000000 + ELOOP);
  EXPECT_EQ(Utf16ToUtf8(SystemErrorText(5)), "Access is denied.\r\n");
  EXPECT_FALSE(SystemErrorText(0x20000000 + ELOOP).empty());
  EXPECT_TRUE(SystemErrorText(0).empty());
}

class CloneLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvlogXXXXXX";
    // mkdtemp fills in the name inside the local array, and dir_ keeps a copy for the cleanup.
    dir_ = mkdtemp(tmpl);
    SetResultBaseFolder(dir_);
  }
  void TearDown() override {
    CloseCloneLog();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    SetResultBaseFolder("");
  }
  // Joins byte pairs, low byte first, into UTF-16 units and keeps the byte order mark as the first
  // one. The tests close the log before they read it.
  static std::u16string ReadLog() {
    std::ifstream f(LogFilePath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return text;
  }
  std::string dir_;
};

TEST_F(CloneLogTest, LineFormsAndErrorCount) {
  ASSERT_TRUE(OpenCloneLog());
  EXPECT_NE(ResultFolderPath().find("/Korvanthel_result "), std::string::npos);
  LogText("Clone Start");
  LogError("CopySectors read fail");
  LogErrorCode("Delete Partition", 5);
  LogPathError(u"\\dir\\f\u00E9.txt", "read fail");
  LogPathErrorCode(u"\\a", "open fail", 2);
  // The four error calls count, while LogText does not.
  EXPECT_EQ(ErrorCount.load(), 4);
  CloseCloneLog();
  std::u16string log = ReadLog();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], 0xFEFF);
  std::string text = Utf16ToUtf8(log.substr(1));
  // Every line: "hh:mm:ss.mmm " then the text, CR LF.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  // Five calls make five lines, and the two with system texts add an empty one each, at indexes 3
  // and 6. Those have no time, so the loop below leaves them out.
  ASSERT_EQ(lines.size(), 7u);  // two system texts end in CR LF themselves: empty lines follow
  for (size_t i : {0u, 1u, 2u, 4u, 5u}) {
    // The time takes 12 characters and a space follows, so the text begins at index 13.
    ASSERT_GE(lines[i].size(), 13u);
    EXPECT_EQ(lines[i][2], ':');
    EXPECT_EQ(lines[i][8], '.');
    EXPECT_EQ(lines[i][12], ' ');
  }
  EXPECT_EQ(lines[0].substr(13), "Clone Start");
  EXPECT_EQ(lines[1].substr(13), "** CopySectors read fail");
  EXPECT_EQ(lines[2].substr(13), "** Delete Partition, Error(5) Access is denied.");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4].substr(13), "** [\\dir\\f\xC3\xA9.txt] -read fail");
  EXPECT_EQ(lines[5].substr(13), "** [\\a] -open fail Error(2) The system cannot find the file or device specified.");
  EXPECT_EQ(lines[6], "");
}

TEST_F(CloneLogTest, CleanRunIsDiscardedAndReopenTruncates) {
  ASSERT_TRUE(OpenCloneLog());
  LogText("first");
  CloseCloneLog();
  ASSERT_TRUE(OpenCloneLog());  // same minute: same folder, log replaced
  LogText("second");
  CloseCloneLog();
  std::string text = Utf16ToUtf8(ReadLog().substr(1));
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  // The path is taken before the discard, so the check does not depend on what the function
  // returns afterwards.
  std::string folder = ResultFolderPath();
  DiscardCloneLog();
  struct stat st;
  EXPECT_NE(::stat(folder.c_str(), &st), 0);
}

}  // namespace
}  // namespace korv
