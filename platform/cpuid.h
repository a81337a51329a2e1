// SPDX-License-Identifier: GPL-3.0-or-later
// Processor facts from the CPUID instruction (x86 and x86-64; elsewhere every query is empty).
#pragma once
#include <cstdint>
#include <string>

namespace korv {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// Runs CPUID for a leaf (sub-leaf 0); false when the instruction is not available.
bool Cpuid(uint32_t leaf, CpuidRegs& out);

// EAX of leaf 0 and of leaf 0x80000000 (0 when not available).
uint32_t HighestBasicLeaf();
uint32_t HighestExtendedLeaf();
// The 12-character vendor text (EBX, EDX, ECX of leaf 0), e.g. "GenuineIntel"; false when none.
bool CpuVendorText(std::string& vendor);
// The 48-character brand text of leaves 0x80000002..4, cut at its first NUL and trimmed of
// spaces; false when the highest extended leaf is below 0x80000004.
bool CpuBrandText(std::string& brand);

struct CpuSignature {
  uint32_t family = 0, model = 0, stepping = 0;  // with the extended family and model applied
};
// Decodes EAX of leaf 1 the way the kernel does (extended family added when the base family is
// 15; extended model used when the family is 6 or above).
CpuSignature DecodeCpuSignature(uint32_t eax1);
bool CpuSignatureOf(CpuSignature& sig);

}  // namespace korv
