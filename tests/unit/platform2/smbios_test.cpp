// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/smbios.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

// Builds SMBIOS structures: a formatted part of the given fields and a string set.
struct TableBuilder {
  std::vector<uint8_t> bytes;
  // Goes up by one per structure, so handles stay unique; starting at 0x100 makes the high byte
  // nonzero.
  uint16_t nextHandle = 0x100;
  std::vector<size_t> ends;  // offset after each structure

  // fields: the formatted part after the 4-byte header.
  void Add(uint8_t type, std::vector<uint8_t> fields, const std::vector<std::string>& strings) {
    size_t start = bytes.size();
    bytes.push_back(type);
    // The length covers the header and the formatted part but not the strings. It is one byte, so
    // fields may hold at most 251 bytes.
    bytes.push_back(static_cast<uint8_t>(4 + fields.size()));
    bytes.push_back(static_cast<uint8_t>(nextHandle));
    bytes.push_back(static_cast<uint8_t>(nextHandle >> 8));
    ++nextHandle;
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    // Fields refer to these strings by position, counted from 1; number 0 means no string.
    for (const std::string& s : strings) {
      bytes.insert(bytes.end(), s.begin(), s.end());
      bytes.push_back(0);
    }
    // The set ends with an extra NUL after the last string's own. Without strings two NULs are
    // still needed, so an end structure takes 4 + 2 = 6 bytes.
    if (strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
    (void)start;
    ends.push_back(bytes.size());
  }
};

// Stores the low byte first: 4800 is 0x12C0 and becomes C0 12. The offset counts from the start of
// the fields, not of the structure.
void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v);
  f[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A small machine: BIOS, system, board, one processor, two memory slots (one empty), end.
TableBuilder SampleBuilder() {
  TableBuilder b;
  // Offsets are written as in the SMBIOS layout, counted from the structure's start, less the 4
  // header bytes that Add supplies. Size 0x18 therefore leaves 20 field bytes.
  std::vector<uint8_t> bios(0x18 - 4, 0);
  bios[0x04 - 4] = 1;  // vendor
  bios[0x05 - 4] = 2;  // version
  bios[0x08 - 4] = 3;  // date
  bios[0x09 - 4] = 0x0F;  // ROM size
  // The trailing space in the version must be gone after parsing.
  b.Add(0, bios, {"Korv Firmware Inc.", "1.2.3 ", "05/06/2024"});
  std::vector<uint8_t> sys(0x1B - 4, 0);
  sys[0x04 - 4] = 1;
  sys[0x05 - 4] = 2;
  sys[0x06 - 4] = 3;
  sys[0x07 - 4] = 4;
  // The first three groups are stored low byte first and the rest in order, so this reads as
  // 00112233-4455-6677-8899-AABBCCDDEEFF.
  const uint8_t uuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  std::memcpy(&sys[0x08 - 4], uuid, 16);
  sys[0x18 - 4] = 6;  // wake-up type
  b.Add(1, sys, {"Korv Systems", "Cloner 9000", "Rev A", "SN-12345"});
  std::vector<uint8_t> board(0x08 - 4 + 0, 0);
  board.resize(0x0F - 4, 0);
  board[0x04 - 4] = 1;
  board[0x05 - 4] = 2;
  board[0x06 - 4] = 3;
  board[0x07 - 4] = 4;
  b.Add(2, board, {"Korv Boards", "KB-1", "1.0", "BS-999"});
  std::vector<uint8_t> cpu(0x30 - 4, 0);
  cpu[0x04 - 4] = 1;  // socket
  cpu[0x05 - 4] = 3;  // central processor
  cpu[0x06 - 4] = 0xC6;
  cpu[0x07 - 4] = 2;  // manufacturer
  cpu[0x10 - 4] = 3;  // version
  // Maximum and current speed differ, so a parser that swaps the two fields is noticed.
  Put16(cpu, 0x14 - 4, 4800);
  Put16(cpu, 0x16 - 4, 3600);
  cpu[0x18 - 4] = 0x41;  // populated, enabled
  // Cores, enabled cores and threads, in this order.
  cpu[0x23 - 4] = 8;
  cpu[0x24 - 4] = 8;
  cpu[0x25 - 4] = 16;
  b.Add(4, cpu, {"CPU0", "Korv Silicon", "Korv Core 8"});
  // The second slot has size 0, meaning no module. Its manufacturer, serial and part numbers are
  // 0, so its string set needs only the two locators.
  for (int slot = 0; slot < 2; ++slot) {
    std::vector<uint8_t> mem(0x28 - 4, 0);
    Put16(mem, 0x04 - 4, 0xFFFE);  // array handle
    Put16(mem, 0x06 - 4, 0xFFFE);
    Put16(mem, 0x08 - 4, 64);
    Put16(mem, 0x0A - 4, 64);
    // The value counts MiB while the top bit is clear, so 8192 is an 8 GB module.
    Put16(mem, 0x0C - 4, slot == 0 ? 8192 : 0);
    mem[0x0E - 4] = 0x09;  // DIMM
    mem[0x10 - 4] = 1;
    mem[0x11 - 4] = 2;
    mem[0x12 - 4] = 0x1A;  // DDR4
    Put16(mem, 0x15 - 4, slot == 0 ? 3200 : 0);
    mem[0x17 - 4] = slot == 0 ? 3 : 0;
    mem[0x18 - 4] = slot == 0 ? 4 : 0;
    mem[0x1A - 4] = slot == 0 ? 5 : 0;
    if (slot == 0)
      b.Add(17, mem, {"DIMM 0", "BANK 0", "Korv Memory", "MS-0001", "KM-8G "});
    else
      b.Add(17, mem, {"DIMM 1", "BANK 1"});
  }
  // The end marker is the seventh structure added. It gets an entry in ends, but a walk does not
  // report it.
  b.Add(127, {}, {});
  return b;
}

// Each call builds the same bytes again, so these offsets fit a table taken from a separate
// SampleTable call.
std::vector<uint8_t> SampleTable() { return SampleBuilder().bytes; }
std::vector<size_t> SampleTableEnds() { return SampleBuilder().ends; }

// Builds the 24-byte entry point with the table's length and position. The position matters to a
// reader of a dump, where both parts share one file; with separate files it is 0.
std::vector<uint8_t> EntryPoint3(uint32_t tableLength, uint64_t address) {
  std::vector<uint8_t> e(0x18, 0);
  std::memcpy(e.data(), "_SM3_", 5);
  e[6] = 0x18;
  e[7] = 3;  // version 3.2
  e[8] = 2;
  e[0x0A] = 1;
  for (int i = 0; i < 4; ++i) e[0x0C + i] = static_cast<uint8_t>(tableLength >> (8 * i));
  for (int i = 0; i < 8; ++i) e[0x10 + i] = static_cast<uint8_t>(address >> (8 * i));
  // The bytes of an entry point must add up to 0 modulo 256. The sum is taken while byte 5 is
  // still 0, so this has to come after all other fields are set.
  uint8_t sum = 0;
  for (uint8_t c : e) sum = static_cast<uint8_t>(sum + c);
  e[5] = static_cast<uint8_t>(-sum);
  return e;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A failing command counts as no output, even if it printed something, so the caller can treat
    // an empty string as unusable.
    if (::pclose(p) != 0) return std::string();
  }
  return out;
}

// The value of "\t<field>: value" in the first block of dmidecode's output for a type.
std::string DmiField(const std::string& out, const std::string& field) {
  // The leading tab and the colon make the match exact: "Locator" is not found inside "Bank
  // Locator".
  std::string key = "\t" + field + ": ";
  size_t at = out.find(key);
  // This text differs from an empty string, so a field missing from the output cannot pass as
  // equal to an empty parsed one.
  if (at == std::string::npos) return "<absent>";
  at += key.size();
  // Firmware pads strings with spaces; the parser drops them, dmidecode prints them.
  std::string v = out.substr(at, out.find('\n', at) - at);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

TEST(Smbios, ReadAndParsedAsDmidecodeReadsTheSameTable) {
  test::TempRoot root;
  std::vector<uint8_t> table = SampleTable();
  root.WriteFile("/sys/firmware/dmi/tables/smbios_entry_point", AsString(EntryPoint3(static_cast<uint32_t>(table.size()), 0)));
  root.WriteFile("/sys/firmware/dmi/tables/DMI", AsString(table) + std::string(64, '\xAB'));  // bytes beyond the length are not read
  SmbiosTable t;
  ASSERT_EQ(ReadSmbiosTable(t), 0);
  EXPECT_EQ(t.data.size(), table.size());
  SmbiosFacts f = ParseSmbios(t);
  // The members are optional and are dereferenced below, so the test has to stop here if one is
  // unset.
  ASSERT_TRUE(f.bios && f.system && f.board);
  ASSERT_EQ(f.processors.size(), 1u);
  ASSERT_EQ(f.memory.size(), 2u);

  // The oracle: dmidecode reading a dump of the same table (entry point, table at offset 32).
  std::vector<uint8_t> dump = EntryPoint3(static_cast<uint32_t>(table.size()), 32);
  dump.resize(32, 0);
  dump.insert(dump.end(), table.begin(), table.end());
  root.WriteFile("/dump.bin", AsString(dump));
  std::string dmi = RunCommand("dmidecode --from-dump " + root.Host("/dump.bin") + " 2>/dev/null");
  // The checks above have already run by now; without the tool only the field comparison is
  // skipped.
  if (dmi.empty()) GTEST_SKIP() << "dmidecode is not installed or cannot read the dump";
  // Cuts one structure's text out, up to the blank line after it. The comma in the marker keeps
  // type 1 from matching type 17 or 127. A lambda that returns a value cannot use ASSERT, so a
  // missing block is reported and an empty string goes on.
  auto block = [&](int type) {
    std::string marker = "DMI type " + std::to_string(type) + ",";
    size_t at = dmi.find(marker);
    EXPECT_NE(at, std::string::npos) << type;
    return at == std::string::npos ? std::string() : dmi.substr(at, dmi.find("\n\n", at) - at);
  };
  std::string b0 = block(0), b1 = block(1), b2 = block(2), b4 = block(4);
  EXPECT_EQ(f.bios->vendor, DmiField(b0, "Vendor"));
  EXPECT_EQ(f.bios->version, DmiField(b0, "Version"));
  EXPECT_EQ(f.bios->releaseDate, DmiField(b0, "Release Date"));
  EXPECT_EQ(f.system->manufacturer, DmiField(b1, "Manufacturer"));
  EXPECT_EQ(f.system->productName, DmiField(b1, "Product Name"));
  EXPECT_EQ(f.system->version, DmiField(b1, "Version"));
  EXPECT_EQ(f.system->serialNumber, DmiField(b1, "Serial Number"));
  EXPECT_EQ(f.system->uuid, DmiField(b1, "UUID"));
  EXPECT_EQ(f.board->manufacturer, DmiField(b2, "Manufacturer"));
  EXPECT_EQ(f.board->productName, DmiField(b2, "Product Name"));
  EXPECT_EQ(f.board->serialNumber, DmiField(b2, "Serial Number"));
  EXPECT_EQ(f.processors[0].socket, DmiField(b4, "Socket Designation"));
  EXPECT_EQ(f.processors[0].manufacturer, DmiField(b4, "Manufacturer"));
  EXPECT_EQ(f.processors[0].version, DmiField(b4, "Version"));
  EXPECT_EQ(std::to_string(f.processors[0].maxSpeedMhz) + " MHz", DmiField(b4, "Max Speed"));
  EXPECT_EQ(std::to_string(f.processors[0].currentSpeedMhz) + " MHz", DmiField(b4, "Current Speed"));
  EXPECT_EQ(std::to_string(f.processors[0].cores), DmiField(b4, "Core Count"));
  EXPECT_EQ(std::to_string(f.processors[0].threads), DmiField(b4, "Thread Count"));
  // Both slots print the same marker, so the second occurrence is searched from just after the
  // first and divides the text.
  size_t m0 = dmi.find("DMI type 17,");
  size_t m1 = dmi.find("DMI type 17,", m0 + 1);
  ASSERT_NE(m1, std::string::npos);
  std::string b17a = dmi.substr(m0, m1 - m0), b17b = dmi.substr(m1);
  // dmidecode prints whole gigabytes here: 8192 / 1024 gives "8 GB".
  EXPECT_EQ(std::to_string(f.memory[0].sizeMiB / 1024) + " GB", DmiField(b17a, "Size"));
  EXPECT_EQ(f.memory[0].locator, DmiField(b17a, "Locator"));
  EXPECT_EQ(f.memory[0].bankLocator, DmiField(b17a, "Bank Locator"));
  EXPECT_EQ(f.memory[0].manufacturer, DmiField(b17a, "Manufacturer"));
  EXPECT_EQ(f.memory[0].serialNumber, DmiField(b17a, "Serial Number"));
  EXPECT_EQ(f.memory[0].partNumber, DmiField(b17a, "Part Number"));
  EXPECT_EQ(std::to_string(f.memory[0].speedMts) + " MT/s", DmiField(b17a, "Speed"));
  EXPECT_EQ(f.memory[1].sizeMiB, 0u);
  EXPECT_EQ(DmiField(b17b, "Size"), "No Module Installed");
  EXPECT_EQ(f.memory[1].locator, DmiField(b17b, "Locator"));
}

TEST(Smbios, WalkStaysInsideDamagedTables) {
  std::vector<uint8_t> good = SampleTable();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t structures;
  };
  std::vector<Case> cases;
  // Seven structures are in the table, but the end marker is not counted.
  cases.push_back({"whole", good, 6});
  // Cut just before and at the end of every structure: only whole structures are walked.
  std::vector<size_t> ends = SampleTableEnds();
  for (size_t i = 0; i < ends.size(); ++i) {
    for (size_t cut : {ends[i] - 1, ends[i]}) {
      // Counts the structures that end at or before the cut: one byte before ends[2] gives 2, at
      // ends[2] gives 3. The full length gives 7, which the minimum lowers to 6 for the end
      // marker.
      size_t whole = 0;
      for (size_t e : ends) whole += e <= cut ? 1 : 0;
      cases.push_back({"cut", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), std::min<size_t>(whole, 6)});
    }
  }
  std::vector<uint8_t> shortLength = good;
  // A length below 4 would not even cover the header, so the walk must stop without a structure.
  shortLength[1] = 3;  // first structure's length below 4
  cases.push_back({"length below 4", shortLength, 0});
  std::vector<uint8_t> longLength = good;
  longLength[1] = 0xFF;  // formatted part past the end of the strings
  // The cut is needed because the full table is longer than 255 bytes, so the false length would
  // still fit in it.
  cases.push_back({"formatted part past the end", std::vector<uint8_t>(longLength.begin(), longLength.begin() + 100), 0});
  // Keeps exactly the first structure's 24-byte formatted part, so only the string set that
  // follows is wrong.
  std::vector<uint8_t> noEnd(good.begin(), good.begin() + 0x18);
  noEnd.insert(noEnd.end(), {'a', 0, 'b', 0});  // string set without its extra NUL
  cases.push_back({"unended strings", noEnd, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.bytes.size()));
    // A copy of exactly the given size, so that any read past it is caught by the sanitizers.
    std::vector<uint8_t> exact(c.bytes);
    std::vector<SmbiosStructure> walked = WalkSmbios(exact);
    EXPECT_EQ(walked.size(), c.structures);
    for (const SmbiosStructure& s : walked) {
      EXPECT_GE(s.formatted.data(), exact.data());
      EXPECT_LE(s.formatted.data() + s.formatted.size(), exact.data() + exact.size());
    }
  }
}

TEST(Smbios, FieldsBeyondTheFormattedPartAndBadStringNumbersAreEmpty) {
  TableBuilder b;
  // Two field bytes make a formatted part of 6 bytes. The version at offset 6 and the UUID at
  // offset 8 lie beyond it and must not be taken from the string bytes that follow.
  b.Add(1, {1, 9}, {"Only"});  // manufacturer string 1, product string 9 (past the set); no more fields
  b.Add(127, {}, {});
  SmbiosTable t{2, 4, b.bytes};
  SmbiosFacts f = ParseSmbios(t);
  ASSERT_TRUE(f.system);
  EXPECT_EQ(f.system->manufacturer, "Only");
  EXPECT_EQ(f.system->productName, "");
  EXPECT_EQ(f.system->version, "");
  EXPECT_EQ(f.system->uuid, "");
  EXPECT_FALSE(f.bios);
  // The first structure gives 0, so absence needs the separate value -1.
  EXPECT_EQ(SmbiosFindFirstOfType(b.bytes, 1), 0);
  EXPECT_EQ(SmbiosFindFirstOfType(b.bytes, 4), -1);
  std::vector<SmbiosStructure> w = WalkSmbios(b.bytes);
  ASSERT_EQ(w.size(), 1u);
  // Both reads start inside the 6 bytes but end outside: Word(5) needs byte 6, and Dword(3) needs
  // bytes 3 to 6. A partly covered value counts as 0.
  EXPECT_EQ(w[0].Word(5), 0u);
  EXPECT_EQ(w[0].Dword(3), 0u);
}

TEST(Smbios, EntryPointsAndMissingFiles) {
  test::TempRoot root;
  SmbiosTable t;
  EXPECT_EQ(ReadSmbiosTable(t), 2);
  root.WriteFile("/sys/firmware/dmi/tables/smbios_entry_point", "_XX_ not an entry point at all....");
  root.WriteFile("/sys/firmware/dmi/tables/DMI", "");
  // Files that exist but lack a known anchor give 1, unlike the 2 for missing files.
  EXPECT_EQ(ReadSmbiosTable(t), 1);
  // The older entry point form is 31 bytes long and has a 16-bit table length at 0x16, low byte
  // first, so 34 12 reads as 0x1234.
  std::vector<uint8_t> e2(0x1F, 0);
  std::memcpy(e2.data(), "_SM_", 4);
  e2[6] = 2;
  e2[7] = 8;
  e2[0x16] = 0x34;
  e2[0x17] = 0x12;
  uint8_t major = 0, minor = 0;
  uint32_t length = 0;
  ASSERT_TRUE(ParseSmbiosEntryPoint(e2, major, minor, length));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 8);
  EXPECT_EQ(length, 0x1234u);
  // One byte less than the full form must be refused, although the fields read above are still
  // there.
  e2.resize(0x1E);
  EXPECT_FALSE(ParseSmbiosEntryPoint(e2, major, minor, length));
}

}  // namespace
}  // namespace korv
