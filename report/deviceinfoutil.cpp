// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/deviceinfoutil.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "devices/cldevice.h"
#include "platform/errors.h"
#include "platform/logfileutil.h"
#include "platform/utf16.h"
#include "report/reportwriter.h"

namespace korv {

// Collects the report as UTF-16 text and writes it to the result folder as little-endian bytes.
// The constructor puts the byte-order mark first, the section writers append lines to one
// ReportText, and WriteDeviceInfoReport encodes the finished text and stores it. The text is
// complete before the file is created, so a failing create leaves no partial report.
ReportText::ReportText() { text_.push_back(u'\xFEFF'); }

void ReportText::Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass measures and uses up its argument list, which is why it works on a copy. A
  // format error gives an empty line.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  text_ += Utf8ToUtf16(line);
  text_ += u"\r\n";
}

void ReportText::LineWithValue(std::string_view before, std::u16string_view value, std::string_view after) {
  text_ += Utf8ToUtf16(before);
  // The value is appended as UTF-16 units, without a trip through UTF-8 that would replace
  // unpaired surrogates.
  text_ += value;
  text_ += Utf8ToUtf16(after);
  text_ += u"\r\n";
}

uint32_t NodeHandle(const std::string& sysPath) { return sysPath.empty() ? 0 : DevNodeOf(sysPath); }

namespace {

std::string Bracketed(const std::string& text) { return "[" + text + "]"; }

}  // namespace

void WriteDeviceLines(ReportText& out, const NodeIdentity& node) {
  const uint32_t handle = NodeHandle(node.sysPath);
  out.Line(" [%08X] = %s %s %s %s", handle, Bracketed(node.friendlyName).c_str(),
           Bracketed(node.description).c_str(), Bracketed(node.instanceId).c_str(),
           Bracketed(node.driverKey).c_str());
  // Ancestry: every parent folder of the node up to the root of the device tree.
  char head[16];
  std::snprintf(head, sizeof head, "%08X", handle);
  std::string chain = std::string(" [") + head + "]";
  std::string path = node.sysPath;
  // For "/sys/devices/a/b" the chain shows b, then a, and stops before the root folder. A path
  // outside that tree, or an empty one, shows its own handle alone.
  while (path.rfind("/sys/devices/", 0) == 0) {
    const size_t slash = path.rfind('/');
    path.resize(slash);
    if (path == "/sys/devices") break;
    char buf[24];
    std::snprintf(buf, sizeof buf, "->[%08X]", NodeHandle(path));
    chain += buf;
  }
  out.Line("%s", chain.c_str());
  // Linux has no filter drivers: both lists are absent and write nothing after their label.
  out.Line(" Upper Filters :");
  out.Line(" Lower Filters :");
}

void WriteClassFilters(ReportText& out) {
  out.Line(" Upper Filters :");
  out.Line(" Lower Filters :");
}

void WriteHeaderSection(ReportText& out, const ReportInputs& inputs) {
  out.Line("Korvanthel ");
  out.Line(" Ver %s", inputs.version.c_str());
  out.Blank();
  out.Blank();
}

std::u16string BuildDeviceInfoText(const ReportInputs& inputs) {
  ReportText out;
  WriteHeaderSection(out, inputs);
  WriteOsSection(out, inputs);
  WriteCpuSection(out);
  WriteFirmwareSection(out);
  WriteNetworkSection(out, inputs);
  WriteControllerSection(out);
  WriteUsbSection(out);
  WriteStorageSections(out, inputs);
  return out.Text();
}

int WriteDeviceInfoReport(const ReportInputs& inputs) {
  // Checked before the text is built, as building it queries the whole machine.
  if (ResultFolderFd() < 0) {
    LogErrorCode("Write DeviceInfo.txt fail: no result folder", 2);
    return 2;
  }
  const std::u16string text = BuildDeviceInfoText(inputs);
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Low byte first whatever the host's byte order: the mark U+FEFF becomes FF FE.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  int fd = -1;
  std::string reason;
  int rc = CreateResultFile(kDeviceInfoName, fd, reason);
  if (rc != 0) {
    LogErrorCode("Create DeviceInfo.txt fail: " + reason, rc);
    return rc;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = ErrnoToCode(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing can report a late write error; it counts unless an earlier error is already kept.
  if (::close(fd) != 0 && rc == 0) rc = ErrnoToCode(errno);
  if (rc != 0) LogErrorCode("Write DeviceInfo.txt fail", rc);
  return rc;
}

}  // namespace korv
