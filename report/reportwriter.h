// SPDX-License-Identifier: GPL-3.0-or-later
// Internal: the line buffer of the system report and the section writers.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace korv {

struct ReportInputs;

class ReportText {
 public:
  ReportText();
  // One line from printf-style narrow (UTF-8) text; CR LF appended.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Blank() { text_ += u"\r\n"; }
  // A line holding a UTF-16 value: before, the value as it is, after, CR LF.
  void LineWithValue(std::string_view before, std::u16string_view value, std::string_view after);
  const std::u16string& Text() const { return text_; }

 private:
  std::u16string text_;
};

// Sections in report order.
void WriteHeaderSection(ReportText& out, const ReportInputs& inputs);
void WriteOsSection(ReportText& out, const ReportInputs& inputs);
void WriteCpuSection(ReportText& out);
void WriteFirmwareSection(ReportText& out);
void WriteNetworkSection(ReportText& out, const ReportInputs& inputs);
void WriteControllerSection(ReportText& out);
void WriteUsbSection(ReportText& out);
// Disks, volumes and drive letters.
void WriteStorageSections(ReportText& out, const ReportInputs& inputs);

// Device lines of a sysfs node (machine path), with its identity texts.
struct NodeIdentity {
  std::string sysPath;      // machine path of the sysfs folder; empty: no node
  std::string friendlyName; // empty -> "[]"
  std::string description;
  std::string instanceId;
  std::string driverKey;
};
void WriteDeviceLines(ReportText& out, const NodeIdentity& node);
uint32_t NodeHandle(const std::string& sysPath);
void WriteClassFilters(ReportText& out);

}  // namespace korv
