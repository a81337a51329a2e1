// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cpuid.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace korv {

// Wraps the CPUID instruction and builds vendor, brand and signature queries on it. Where the
// instruction is not compiled in, Cpuid returns false with zeroed registers, and the queries
// report 0 or false. Leaves above the basic or extended base are read only after checking the
// highest leaf.
bool Cpuid(uint32_t leaf, CpuidRegs& out) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  out = {a, b, c, d};
  return true;
#else
  (void)leaf;
  out = CpuidRegs();
  return false;
#endif
}

uint32_t HighestBasicLeaf() {
  CpuidRegs r;
  return Cpuid(0, r) ? r.eax : 0;
}

uint32_t HighestExtendedLeaf() {
  CpuidRegs r;
  // A processor without extended leaves may answer with unrelated data, so a value below the base
  // counts as none.
  if (!Cpuid(0x80000000u, r) || r.eax < 0x80000000u) return 0;
  return r.eax;
}

bool CpuVendorText(std::string& vendor) {
  CpuidRegs r;
  if (!Cpuid(0, r)) return false;
  char buf[12];
  std::memcpy(buf, &r.ebx, 4);
  std::memcpy(buf + 4, &r.edx, 4);
  std::memcpy(buf + 8, &r.ecx, 4);
  vendor.assign(buf, 12);
  return true;
}

bool CpuBrandText(std::string& brand) {
  if (HighestExtendedLeaf() < 0x80000004u) return false;
  char buf[48];
  // Each leaf supplies 16 bytes in the order EAX, EBX, ECX, EDX; the third fills bytes 32 to 47.
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidRegs r;
    Cpuid(0x80000002u + i, r);
    std::memcpy(buf + 16 * i, &r.eax, 4);
    std::memcpy(buf + 16 * i + 4, &r.ebx, 4);
    std::memcpy(buf + 16 * i + 8, &r.ecx, 4);
    std::memcpy(buf + 16 * i + 12, &r.edx, 4);
  }
  // The text may fill all 48 bytes with no NUL, hence the bounded length.
  std::string s(buf, strnlen(buf, sizeof buf));
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  brand = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  return true;
}

CpuSignature DecodeCpuSignature(uint32_t eax1) {
  CpuSignature s;
  uint32_t family = (eax1 >> 8) & 0xF;
  uint32_t model = (eax1 >> 4) & 0xF;
  s.stepping = eax1 & 0xF;
  s.family = family == 0xF ? family + ((eax1 >> 20) & 0xFF) : family;
  // For 0x000906EA the base model 0xE and extended model 9 give 0x9E, family 6, stepping 10. For
  // 0x00A20F10 the family is 15 + 10 = 25 and the model 0x21.
  s.model = s.family >= 6 ? model | (((eax1 >> 16) & 0xF) << 4) : model;
  return s;
}

bool CpuSignatureOf(CpuSignature& sig) {
  if (HighestBasicLeaf() < 1) return false;
  CpuidRegs r;
  Cpuid(1, r);
  sig = DecodeCpuSignature(r.eax);
  return true;
}

}  // namespace korv
