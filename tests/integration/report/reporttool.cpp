// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the system report of this machine (or of a simulated machine) into a file, for the
// integration checks against the peer tools: korv-report-tool OUT [--machine FILE].
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "report/deviceinfoutil.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--machine") == 0)) {
    std::fprintf(stderr, "usage: korv-report-tool OUT [--machine FILE]\n");
    return 2;
  }
  korv::ReportInputs inputs;
  if (argc == 4) inputs.machineFile = argv[3];
  const std::u16string text = korv::BuildDeviceInfoText(inputs);
  std::ofstream out(argv[1], std::ios::binary);
  for (char16_t c : text) {
    out.put(static_cast<char>(c & 0xFF));
    out.put(static_cast<char>(c >> 8));
  }
  return out ? 0 : 1;
}
