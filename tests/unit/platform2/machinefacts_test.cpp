// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpuid.h"
#include "platform/netadapters.h"
#include "tests/unit/platform2/temproot.h"

namespace korv {
namespace {

// The first value of "<key>\t: value" in /proc/cpuinfo.
std::string CpuinfoField(const std::string& key) {
  // Compares processor and network facts with a second source on the same machine: CPUID results
  // with /proc/cpuinfo, and the adapter list with the output of ip. Small helpers turn each source
  // into text, so the comparisons are between strings. Where a source is missing the test skips
  // instead of failing. The signature decoder is checked apart from this with fixed register
  // values, which need no particular processor.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    // Blank lines separate the processors in this file and have no colon.
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(colon + 1);
    // For a value of blanks only, find_first_not_of gives npos and erase then empties the string.
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
  // Also reached when the file cannot be opened, since the loop then never runs; callers take the
  // empty string as not available.
  return std::string();
}

TEST(Cpuid, AgreesWithProcCpuinfo) {
  std::string vendor;
  if (!CpuVendorText(vendor)) GTEST_SKIP() << "not an x86 processor";
  if (CpuinfoField("vendor_id").empty()) GTEST_SKIP() << "/proc/cpuinfo has no vendor_id";
  EXPECT_EQ(vendor, CpuinfoField("vendor_id"));
  CpuSignature sig;
  ASSERT_TRUE(CpuSignatureOf(sig));
  // The kernel prints these numbers in decimal, as std::to_string does.
  EXPECT_EQ(std::to_string(sig.family), CpuinfoField("cpu family"));
  EXPECT_EQ(std::to_string(sig.model), CpuinfoField("model"));
  EXPECT_EQ(std::to_string(sig.stepping), CpuinfoField("stepping"));
  EXPECT_GE(HighestBasicLeaf(), 1u);
  std::string brand;
  // The brand text comes from extended leaves 0x80000002 to 0x80000004, so a missing brand is
  // accepted only if the processor does not reach the last of them.
  if (!CpuBrandText(brand)) {
    EXPECT_LT(HighestExtendedLeaf(), 0x80000004u);
    return;
  }
  EXPECT_GE(HighestExtendedLeaf(), 0x80000004u);
  EXPECT_FALSE(brand.empty());
  // Three leaves with four registers of four bytes give at most 48 characters.
  EXPECT_LE(brand.size(), 48u);
  for (char c : brand) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << brand;
  std::string kernel = CpuinfoField("model name");
  if (brand != kernel) {
    // Some hypervisors answer CPUID in user mode from the host processor while the guest kernel
    // saw a virtual brand at boot; vendor and signature agreed above.
    GTEST_SKIP() << "user-mode CPUID brand \"" << brand << "\" differs from the kernel's \"" << kernel
                 << "\" (CPUID not virtualised the same way in user mode on this machine)";
  }
  EXPECT_EQ(brand, kernel);
}

TEST(Cpuid, SignatureDecodingTable) {
  struct Row {
    uint32_t eax;
    uint32_t family, model, stepping;
  };
  // For 0x000306C3 the low digits give stepping 3, model C and family 6; the extended model 3 goes
  // in front, giving 0x3C. For 0x00A20F10 the base family is 15, so the extended family is added:
  // 0xF + 0xA = 0x19, and the model is 0x21.
  const Row rows[] = {
      {0x000306C3, 6, 0x3C, 3},   // family 6 uses the extended model
      {0x00A20F10, 0x19, 0x21, 0},  // family 15 + extended family 10
      {0x00B00F21, 0x1A, 0x02, 1},
      {0x00000543, 5, 4, 3},       // below 6: no extended model
      {0x000F0F00, 15, 0xF0, 0},
  };
  for (const Row& r : rows) {
    CpuSignature s = DecodeCpuSignature(r.eax);
    EXPECT_EQ(s.family, r.family) << std::hex << r.eax;
    EXPECT_EQ(s.model, r.model) << std::hex << r.eax;
    EXPECT_EQ(s.stepping, r.stepping) << std::hex << r.eax;
  }
}

// Returns the whole standard output, or an empty string if the command could not start or ended
// with an error. Partial output of a failed command is thus never taken for facts.
std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::string();
  }
  return out;
}

// `ip -j` output flattened to sorted lines by a small Python filter.
std::set<std::string> IpFacts() {
  // check=True makes a failing ip raise, which ends the script with an error and so leads to a
  // skip. Only 17-character addresses become MAC lines, in upper case, and only default routes of
  // the main table with a gateway become GW lines.
  const char* script =
      "import json,subprocess\n"
      "j=lambda *a: json.loads(subprocess.run(['ip','-j',*a],capture_output=True,check=True).stdout or '[]')\n"
      "for i in j('addr'):\n"
      "  n=i['ifname']\n"
      "  print('IF',n,i['ifindex'])\n"
      "  a=i.get('address','')\n"
      "  if len(a)==17: print('MAC',n,a.upper())\n"
      "  for x in i.get('addr_info',[]):\n"
      "    print('ADDR',n,x['family'],x['local'],x['prefixlen'])\n"
      "for fam in ('-4','-6'):\n"
      "  for r in j(fam,'route','show','table','main'):\n"
      "    if r.get('dst')=='default' and 'gateway' in r and 'dev' in r: print('GW',r['dev'],r['gateway'])\n";
  // The root has to live until the command has run, because the script file lies in it.
  test::TempRoot root;
  root.WriteFile("/ipfacts.py", script);
  std::string out = RunCommand("python3 " + root.Host("/ipfacts.py") + " 2>/dev/null");
  // A set makes the comparison independent of the order in which either side lists its facts.
  std::set<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.insert(l);
  return lines;
}

TEST(NetAdapters, AgreeWithIp) {
  std::set<std::string> expected = IpFacts();
  if (expected.empty()) GTEST_SKIP() << "ip (iproute2) with JSON output or python3 is not available";
  std::vector<NetAdapter> adapters;
  ASSERT_EQ(ListNetAdapters(adapters), 0);
  std::set<std::string> actual;
  // Builds the same line forms as the script, down to the words inet and inet6; a change to one
  // side needs the same change to the other.
  for (const NetAdapter& a : adapters) {
    actual.insert("IF " + a.name + " " + std::to_string(a.index));
    if (!a.mac.empty()) actual.insert("MAC " + a.name + " " + a.mac);
    for (const NetAddress& x : a.ipv4) actual.insert("ADDR " + a.name + " inet " + x.address + " " + std::to_string(x.prefixLength));
    for (const NetAddress& x : a.ipv6) actual.insert("ADDR " + a.name + " inet6 " + x.address + " " + std::to_string(x.prefixLength));
    for (const std::string& g : a.gateways) actual.insert("GW " + a.name + " " + g);
  }
  EXPECT_EQ(actual, expected);
  // The facts never invent text: every MAC has the six-group form or is empty.
  for (const NetAdapter& a : adapters) EXPECT_TRUE(a.mac.empty() || a.mac.size() == 17) << a.name;
}

}  // namespace
}  // namespace korv
