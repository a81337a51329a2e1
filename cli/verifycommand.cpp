// SPDX-License-Identifier: GPL-3.0-or-later
// verify: compares a finished copy (a target disk or an image) with its source.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/jsontext.h"
#include "cli/verifyrun.h"
#include "devices/sourcedisk.h"
#include "platform/errors.h"
#include "platform/utf16.h"
#include "verify/diskverify.h"

namespace korv::cli {

namespace {

int Refuse(const std::string& why) {
  std::fprintf(stderr, "korvanthel-cli: verify: %s\n", why.c_str());
  return kExitRefused;
}

// Accepts digits only, so a sign or a space fails, and the limit of four characters keeps
// std::stoi in range. "12" gives 12; "0" and "12a" are refused.
bool ParsePartitionNumber(const std::string& s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoi(s);
  return out > 0;
}

}  // namespace

// Opens the source, marks what to leave out, opens the copy and hands both to VerifyDiskCopy. Each
// refusal on the way sends one message through line and returns at once, so the comparison starts
// only with both disks open and the partition numbers checked.
int VerifyCopy(const VerifyOptions& o, const std::function<void(const std::string&)>& line, VerifyOutcome& outcome) {
  // Drops the results of an earlier run, so an early return leaves an empty outcome.
  outcome = VerifyOutcome();
  SourceDisk source;
  int r = OpenSourceDisk(o.source, source);
  if (r != 0) {
    line("cannot open the source " + o.source + " (error " + std::to_string(r) + ")");
    return kExitRefused;
  }
  // The partition numbers used below count the partitions of this layout, so a damaged one is
  // refused before anything is built on it.
  if (!source.layoutDamage.empty()) {
    line("the source " + o.source + " has a damaged partition table: " + source.layoutDamage);
    return kExitRefused;
  }
  // owned keeps the partition objects alive until the function returns; drives holds plain
  // pointers to them in the same order.
  std::vector<std::unique_ptr<clFunDrive>> owned = BuildPartitionList(*source.disk);
  std::vector<clFunDrive*> drives;
  for (auto& d : owned) drives.push_back(d.get());
  for (int n : o.skipPartitions) {
    // Numbers are 1-based and index drives[n - 1]: with 3 partitions, 1 to 3 pass, while 0 and 4
    // are refused before they could reach outside the vector.
    if (n < 1 || n > static_cast<int>(drives.size())) {
      line("--skip-partition " + std::to_string(n) + ": the source has " + std::to_string(drives.size()) + " partitions");
      return kExitRefused;
    }
    drives[n - 1]->SetSelection(true, kMarkExcluded);
  }
  for (const auto& [n, path] : o.excludes) {
    if (n < 1 || n > static_cast<int>(drives.size())) {
      line("--exclude " + std::to_string(n) + ":...: the source has " + std::to_string(drives.size()) + " partitions");
      return kExitRefused;
    }
    drives[n - 1]->AddExcludedPath(Utf8ToUtf16(path));
  }
  // What is compared must come from the device, not from pages the copy left in memory.
  SourceDisk target;
  r = OpenCopyUncached(o.target, target);
  if (r != 0) {
    line("cannot open the copy " + o.target + " (error " + std::to_string(r) + ")");
    return kExitRefused;
  }
  r = VerifyDiskCopy(*source.disk, drives, *target.disk,
                     [&](const DiskDifference& d) {
                       // Each difference is kept as a record for the JSON output and also reported
                       // at once as text.
                       outcome.differences.push_back(d);
                       line(DifferenceText(d));
                     },
                     outcome.summary);
  // Has to come before the general error test, since this result means refused and not a failed
  // comparison.
  if (r == kBadParameter) {
    line("no partition to compare: every partition of the source is skipped or the source has none");
    return kExitRefused;
  }
  if (r != 0) {
    line("the comparison failed (error " + std::to_string(r) + ")");
    return kExitErrors;
  }
  const DiskVerifySummary& s = outcome.summary;
  // Set before the test for an empty comparison, so VerifyMain has a summary line on that path
  // too.
  outcome.summaryLine = SummaryText(s);
  // Without this test, a run that compared no data would have zero differences and return kExitOk.
  if (ComparedNothing(s)) {
    line("nothing was compared: the copied partitions hold no data");
    return kExitRefused;
  }
  return s.differences == 0 ? kExitOk : kExitErrors;
}

int VerifyMain(int argc, char** argv) {
  VerifyOptions o;
  bool json = false;
  std::string image;
  // Options start at index 2, after the program and the command name.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option; false when no argument is left.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--source") {
      if (!value(o.source)) return Refuse("--source needs a value");
    } else if (a == "--target") {
      // The first test refuses a second --target before its value is read.
      if (!o.target.empty() || !value(o.target)) return Refuse("give one --target or one --image");
    } else if (a == "--image") {
      if (!image.empty() || !value(image)) return Refuse("give one --target or one --image");
    } else if (a == "--skip-partition") {
      int n = 0;
      if (!value(v) || !ParsePartitionNumber(v, n)) return Refuse("--skip-partition needs a partition number");
      o.skipPartitions.push_back(n);
    } else if (a == "--exclude") {
      size_t colon = 0;
      int n = 0;
      // The order counts: v is filled, then split at its first colon, and its length is checked
      // before v[colon + 1] is read. "2:\Temp" gives n = 2 and the path "\Temp"; "2:" and "2:Temp"
      // are refused.
      if (!value(v) || (colon = v.find(':')) == std::string::npos || !ParsePartitionNumber(v.substr(0, colon), n) ||
          colon + 1 >= v.size() || v[colon + 1] != '\\')
        return Refuse("--exclude takes N:PATH with PATH starting with \"\\\"");
      o.excludes.emplace_back(n, v.substr(colon + 1));
    } else if (a == "--json") {
      json = true;
    } else {
      return Refuse("unknown option " + a);
    }
  }
  if (o.source.empty()) return Refuse("needs --source");
  // The two tests agree when both options are given or neither is, so this one comparison refuses
  // both cases.
  if (o.target.empty() == image.empty()) return Refuse("needs one --target DISK or one --image FILE.NDM");
  if (!image.empty()) o.target = image;
  VerifyOutcome outcome;
  std::vector<std::string> problems;
  // With --json the messages are collected instead of printed, so stdout carries nothing but the
  // JSON document.
  const int status = VerifyCopy(o, [&](const std::string& l) { if (json) problems.push_back(l); else std::printf("%s\n", l.c_str()); }, outcome);
  if (json) {
    const DiskVerifySummary& s = outcome.summary;
    std::string j = "{\"schema\": 1, \"source\": " + JsonString(o.source) + ", \"copy\": " + JsonString(o.target);
    j += ", \"partitions\": " + std::to_string(s.partitions) + ", \"files\": " + std::to_string(s.counts.files) +
         ", \"folders\": " + std::to_string(s.counts.folders) + ", \"bytes\": " + std::to_string(s.counts.bytes);
    j += ", \"status\": " + std::to_string(status) + ", \"differences\": [";
    for (size_t i = 0; i < outcome.differences.size(); ++i) {
      const DiskDifference& d = outcome.differences[i];
      j += (i ? ", " : "") + std::string("{\"partition\": ") + std::to_string(d.partition) +
           ", \"path\": " + (d.path.empty() ? std::string("null") : JsonString(Utf16ToUtf8(d.path))) +
           ", \"what\": " + JsonString(d.what) + "}";
    }
    j += "], \"messages\": [";
    size_t k = 0;
    for (const std::string& p : problems) {
      bool isDifference = false;
      // VerifyCopy sends differences and problems through the same callback; a text that equals a
      // difference is already in the "differences" array and is dropped here.
      for (const DiskDifference& d : outcome.differences) isDifference = isDifference || DifferenceText(d) == p;
      if (isDifference) continue;
      // k counts the messages written, not those looked at, so skipped differences cause no
      // leading comma.
      j += (k++ ? ", " : "") + JsonString(p);
    }
    j += "]}";
    std::printf("%s\n", j.c_str());
  } else if (!outcome.summaryLine.empty()) {
    std::printf("%s\n", outcome.summaryLine.c_str());
  }
  return status;
}

}  // namespace korv::cli
