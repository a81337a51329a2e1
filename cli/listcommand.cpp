// SPDX-License-Identifier: GPL-3.0-or-later
// korvanthel-cli list: the disks the program offers (or, with --all, every block device and the
// reason it is refused), from sysfs or from a simulated machine; --watch follows arrivals and
// removals through the device layer's 100 ms poll.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/jsontext.h"
#include "devices/changequeue.h"
#include "devices/cldevice.h"
#include "devices/clfundisk.h"
#include "devices/diskidentity.h"
#include "devices/diskinuse.h"
#include "devices/diskpolicy.h"
#include "devices/simmachine.h"
#include "devices/sourcedisk.h"
#include "devices/sysfsenum.h"
#include "platform/rootprefix.h"

namespace korv::cli {

namespace {

// Prints the disks of the real or simulated machine once, as text or JSON, or keeps polling and
// prints arrivals and removals until SIGINT or SIGTERM. RunList loads the machine first, then
// either hands over to Watch or scans, sorts by disk number and prints. Both paths turn a disk
// record into a clFunDisk and a DiskPolicy, and the policy together with --all decides whether the
// disk is shown. Partition rows merge the machine's nodes with the layout read from the disk
// itself. The signal handler and the watch loop share only gStop.
std::atomic<bool> gStop{false};
// The handler does no more than set the flag, because stdio is not async-signal-safe; the loop
// notices it and prints the closing line.
void OnSignal(int) { gStop = true; }


// start and sectors count 512-byte units whatever the disk's own sector size. name and node stay
// empty for a partition found only in the layout, and inUse is empty when no use was found.
struct PartitionLine {
  std::string name, node;
  uint64_t start = 0, sectors = 0;
  std::string fs = "unknown";
  std::string inUse;
};

// The order is a priority: one reason is reported, so a disk that holds the root file system says
// so even though it also has mounts. Of several mounts, loops or holders only the first is named.
std::string UseText(const DiskUse& use) {
  if (use.holdsRoot) return "in use: the running root file system";
  if (!use.mounts.empty()) return "in use: mounted on " + use.mounts.front().mountPoint;
  if (!use.swaps.empty()) return "in use: active swap";
  if (!use.loops.empty()) return "in use: attached to " + use.loops.front();
  if (!use.holders.empty()) return "in use: held by " + use.holders.front();
  return {};
}

// A path that cannot be identified gives an empty text, as a disk without any use does, so one
// missing node does not stop the listing.
std::string NodeUse(const std::string& path) {
  DiskIdentity id;
  std::string message;
  if (IdentifyDisk(path, id, message) != 0) return {};
  return UseText(FindDiskUse(id));
}

// Partitions of a disk: the machine's nodes, with the file-system kind read from the layout.
std::vector<PartitionLine> Partitions(const clDisk& disk) {
  const DiskFacts& f = disk.Facts();
  std::vector<PartitionLine> out;
  for (const PartitionFacts& p : f.partitions) {
    PartitionLine l;
    l.name = p.name;
    l.node = p.devPath;
    l.start = p.start;
    l.sectors = p.sectors;
    out.push_back(l);
  }
  // A simulated disk's path is a host file; a node is a machine path under the root prefix.
  bool hostFile = f.sysPath.rfind("machine:", 0) == 0;
  SourceDisk src;
  // A disk of size zero is not opened at all. When the open fails the node rows are still
  // returned, with their file system left at "unknown".
  if (f.sizeBytes > 0 && OpenSourceDisk(hostFile ? f.devPath : UnderRoot(f.devPath), src) == 0 && src.disk) {
    uint32_t bps = src.disk->bytesPerSector ? src.disk->bytesPerSector : 512;
    for (auto& drive : BuildPartitionList(*src.disk)) {
      // Brought to the unit of the nodes' start so the two can be compared: a partition at byte
      // 1048576 becomes 2048.
      uint64_t start = drive->ByteOffset() / 512;
      // The start sector is the key that joins a layout entry to its node; names play no part in
      // it.
      auto it = std::find_if(out.begin(), out.end(), [&](const PartitionLine& l) { return l.start == start; });
      if (it == out.end()) {
        PartitionLine l;
        l.start = start;
        l.sectors = drive->ByteLength() / 512;
        out.push_back(l);
        // push_back may move the vector's storage and leave the old iterator dangling, so it is
        // taken again before use below.
        it = out.end() - 1;
      }
      it->fs = FsKindName(drive->Kind());
      (void)bps;
    }
  }
  // Rows known only from the layout were appended after the node rows, so the whole list is put
  // back into disk order.
  std::sort(out.begin(), out.end(), [](const PartitionLine& a, const PartitionLine& b) { return a.start < b.start; });
  for (PartitionLine& l : out)
    if (!l.node.empty()) l.inUse = NodeUse(UnderRoot(l.node));
  return out;
}

// A null sim means the real machine; the scan, the system-disk test and the choice of event source
// all go by that pointer. LoadMachine has to run before the first Scan, or a simulated machine
// would be passed over.
struct Machine {
  std::unique_ptr<clSimMachine> sim;
  bool IsSystem(const clDisk& d) const {
    if (sim) return sim->IsSystemDisk(d);
    DiskIdentity id;
    std::string message;
    // The && order matters: id is filled by IdentifyDisk and is consulted only after that call
    // returned 0.
    return IdentifyDisk(UnderRoot(d.Facts().devPath), id, message) == 0 && HoldsRootFileSystem(id);
  }
  std::vector<std::unique_ptr<clDisk>> Scan() const { return sim ? sim->Scan() : ScanSysfsDisks(); }
};

// Zero is shown as "none"; other ids are padded to four upper-case hex digits, so 171 becomes
// "0x00AB".
std::string BridgeText(uint16_t id) {
  if (id == 0) return "none";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", id);
  return buf;
}

void PrintDiskText(clDisk& disk, const clFunDisk& fd, const DiskPolicy& policy, bool verbose) {
  const DiskFacts& f = disk.Facts();
  std::printf("%s\n", DiskItemText(fd.number, fd.length, fd.model).c_str());
  std::printf("  path      %s\n", f.devPath.c_str());
  std::printf("  bus       %s\n", BusTypeName(fd.busType));
  std::printf("  size      %llu x %u bytes\n", static_cast<unsigned long long>(fd.sectorCount), fd.bytesPerSector);
  std::printf("  media     %s\n", fd.isSsd ? "SSD" : "HDD");
  std::printf("  role      %s\n", RoleText(policy).c_str());
  std::printf("  identity  %s\n", fd.driverKey.c_str());
  if (verbose) {
    std::printf("  bridge    %s\n", BridgeText(disk.BridgeId()).c_str());
    std::printf("  ATA route %s\n", fd.ataRoute.c_str());
    // The serial from the ATA side wins when there is one; otherwise the one found by enumeration
    // is shown. Firmware follows the same rule, here and in the JSON.
    std::printf("  serial    %s\n", (fd.ataSerial.empty() ? f.serial : fd.ataSerial).c_str());
    std::printf("  firmware  %s\n", (fd.ataFirmware.empty() ? f.firmware : fd.ataFirmware).c_str());
    std::printf("  transport %s\n", f.transport.c_str());
  }
  for (const PartitionLine& p : Partitions(disk)) {
    // A row without a node shows "-", and the two spaces before the use text are printed only when
    // there is such a text, which avoids trailing blanks.
    std::printf("  partition %s  start %llu  sectors %llu  %s%s%s\n", p.node.empty() ? "-" : p.node.c_str(),
                static_cast<unsigned long long>(p.start), static_cast<unsigned long long>(p.sectors), p.fs.c_str(),
                p.inUse.empty() ? "" : "  ", p.inUse.c_str());
  }
}

// disk, fd and policy go together: all three are set for a disk, and all three are null for an
// excluded block device, which is then described from f alone.
std::string DiskJson(clDisk* disk, const clFunDisk* fd, const DiskPolicy* policy, const DiskFacts& f) {
  std::string j = "{";
  // A length above 1 means a member already follows the opening brace, so a comma is due. The
  // value is inserted as it stands: callers quote strings with JsonString and pass numbers, flags,
  // null and arrays raw.
  auto add = [&](const std::string& k, const std::string& v) { j += (j.size() > 1 ? "," : "") + JsonString(k) + ":" + v; };
  auto num = [](uint64_t v) { return std::to_string(v); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  add("name", JsonString(f.name));
  add("path", JsonString(f.devPath));
  add("type", JsonString(f.kind));
  add("size", num(fd ? fd->length : f.sizeBytes));
  add("log-sec", num(fd ? fd->bytesPerSector : f.logicalSectorSize));
  add("rm", flag(f.removable));
  add("rota", flag(f.rotational));
  add("pkname", f.parent.empty() ? "null" : JsonString(f.parent));
  add("bus", JsonString(BusTypeName(fd ? fd->busType : f.bus)));
  add("transport", JsonString(f.transport));
  add("identity", JsonString(f.identity));
  // disk is dereferenced inside this branch without a test of its own, so a caller that passes fd
  // and policy must pass disk too.
  if (fd && policy) {
    add("number", std::to_string(fd->number));
    add("item", JsonString(DiskItemText(fd->number, fd->length, fd->model)));
    add("model", JsonString(fd->model));
    add("sectors", num(fd->sectorCount));
    add("ssd", flag(fd->isSsd));
    add("source", flag(policy->canBeSource));
    add("target", flag(policy->canBeTarget));
    add("offered", flag(policy->canBeSource || policy->canBeTarget));
    add("role", JsonString(RoleText(*policy)));
    add("reason", JsonString(policy->reason));
    add("bridge", JsonString(BridgeText(disk->BridgeId())));
    add("ata-route", JsonString(fd->ataRoute));
    add("serial", JsonString(fd->ataSerial.empty() ? f.serial : fd->ataSerial));
    add("firmware", JsonString(fd->ataFirmware.empty() ? f.firmware : fd->ataFirmware));
    std::string parts = "[";
    for (const PartitionLine& p : Partitions(*disk)) {
      if (parts.size() > 1) parts += ",";
      // size is in bytes, from 512-byte units: 2048 sectors give 1048576.
      parts += "{\"name\":" + (p.name.empty() ? std::string("null") : JsonString(p.name)) +
               ",\"path\":" + (p.node.empty() ? std::string("null") : JsonString(p.node)) +
               ",\"start\":" + num(p.start) + ",\"sectors\":" + num(p.sectors) + ",\"size\":" + num(p.sectors * 512) +
               ",\"fs\":" + JsonString(p.fs) + ",\"in-use\":" + (p.inUse.empty() ? std::string("null") : JsonString(p.inUse)) + "}";
    }
    add("children", parts + "]");
  } else {
    add("offered", "false");
    add("reason", JsonString("not a disk: " + f.excluded));
  }
  return j + "}";
}

// Without a machine file this succeeds and leaves m.sim null, which selects the real machine. A
// nonzero result is already the exit status for RunList to return.
int LoadMachine(Machine& m) {
  std::string file = MachineFileFromEnvironment();
  if (file.empty()) return 0;
  std::string error;
  if (clSimMachine::Load(file, m.sim, error) != 0) {
    std::fprintf(stderr, "korvanthel-cli: %s\n", error.c_str());
    return kExitRefused;
  }
  return 0;
}

// Local wall-clock time with milliseconds, cut and not rounded: 45999999 ns prints as .045.
std::string Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

int Watch(Machine& m, const ListOptions& o) {
  clDeviceList disks(DeviceKind::Disk);
  DeviceRegistry registry;
  // The callback keeps references to m and the registry keeps a pointer to disks. disks is
  // declared before the registry and m belongs to the caller, so both outlive it.
  registry.RegisterDeviceList(&disks, [&](clDeviceList& list) { MergeDiskScan(list, m.Scan()); });
  std::string source = "none";
  // A simulated machine listens to real device events only if its monitor setting is "kernel";
  // otherwise no event source is set and the line below says "none".
  if (!m.sim || m.sim->Monitor() == "kernel") {
    auto monitor = OpenUdevMonitor(&source);
    // Failing to open the monitor does not end the watch; the reason is only shown in the opening
    // line.
    if (!monitor) source = "none (the monitor could not be opened)";
    registry.SetEventSource(std::move(monitor));
  }
  std::printf("%s watching (events: %s)\n", Now().c_str(), source.c_str());
  // stdout is fully buffered when it goes to a pipe or file, so without a flush here and after
  // each poll a reader would see the lines late.
  std::fflush(stdout);
  clFunDiskList offered;
  std::map<clDisk*, std::string> shown;  // what was printed for a disk
  registry.ScanDevices();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!gStop) {
    registry.PollDevices([&](clDevice& r) {
      if (r.Kind() != DeviceKind::Disk) return;
      clDisk& d = static_cast<clDisk&>(r);
      if (r.State() == DeviceState::Added) {
        bool system = m.IsSystem(d);
        auto fd = MakeFunDisk(d, system);
        DiskPolicy p{fd->canBeSource, fd->canBeTarget, fd->reason};
        bool isOffered = p.canBeSource || p.canBeTarget;
        // Only disks usable as source or target join this list; --all widens what is printed, not
        // what is offered.
        if (isOffered) offered.OnDiskAdded(d, system);
        if (isOffered || o.all) {
          std::string text = DiskItemText(fd->number, fd->length, fd->model) + " (" + d.Facts().devPath + ")";
          std::printf("%s added %s: %s\n", Now().c_str(), text.c_str(), RoleText(p).c_str());
          shown[&d] = text;
        }
        // Set for unprinted disks as well, so that an arrival is handled once.
        r.SetState(DeviceState::Seen);
      } else if (r.State() == DeviceState::Changed) {
        // A change prints nothing, and a later removal still shows the text stored on arrival.
        r.SetState(DeviceState::Seen);
      } else if (r.State() == DeviceState::Removed) {
        // A disk that was not printed on arrival is not reported on removal either. The entry is
        // erased before the record is destroyed, since its key is the record's address and a later
        // record could get the same one. Destroy must stay last: r and d dangle after it.
        auto it = shown.find(&d);
        if (it != shown.end()) {
          std::printf("%s removed %s\n", Now().c_str(), it->second.c_str());
          shown.erase(it);
        }
        offered.OnDiskRemoved(d);
        r.Owner()->Destroy(&r);  // destroys the record this callback was given
      }
    });
    std::fflush(stdout);
    timespec tick{0, 100 * 1000 * 1000};
    // A handled signal interrupts the sleep, so the loop ends without waiting out the tick.
    nanosleep(&tick, nullptr);
  }
  std::printf("%s stopped\n", Now().c_str());
  return kExitOk;
}

}  // namespace

int RunList(const ListOptions& o) {
  Machine m;
  if (int rc = LoadMachine(m)) return rc;
  if (o.watch) return Watch(m, o);

  clDeviceList disks(DeviceKind::Disk);
  MergeDiskScan(disks, m.Scan());
  std::vector<clDisk*> records;
  // The pointers are borrowed from disks, which must outlive records; the cast relies on the list
  // having been created for DeviceKind::Disk.
  for (clDevice* r : disks.Records()) records.push_back(static_cast<clDisk*>(r));
  std::sort(records.begin(), records.end(), [](clDisk* a, clDisk* b) { return a->Number() < b->Number(); });

  // Text is printed disk by disk, but JSON is held back until both arrays are known, so that the
  // output is a single object.
  std::vector<std::string> json;
  bool first = true;
  for (clDisk* d : records) {
    auto fd = MakeFunDisk(*d, m.IsSystem(*d), o.all && o.verbose);
    DiskPolicy p{fd->canBeSource, fd->canBeTarget, fd->reason};
    if (!p.canBeSource && !p.canBeTarget && !o.all) continue;
    if (o.json) {
      json.push_back(DiskJson(d, fd.get(), &p, d->Facts()));
    } else {
      if (!first) std::printf("\n");
      first = false;
      PrintDiskText(*d, *fd, p, o.verbose);
    }
  }
  std::vector<std::string> excludedJson;
  // Excluded devices come from the real machine's block devices, so with a simulated machine, or
  // without --all, the "excluded" array is empty.
  if (o.all && !m.sim) {
    for (const DiskFacts& f : EnumerateBlockDevices()) {
      // An empty reason means the device was not excluded, so it has no place in this part.
      if (f.excluded.empty()) continue;
      if (o.json) {
        excludedJson.push_back(DiskJson(nullptr, nullptr, nullptr, f));
      } else {
        if (!first) std::printf("\n");
        first = false;
        std::printf("%s\n  role      not a disk: %s\n  size      %llu bytes\n", f.devPath.c_str(), f.excluded.c_str(),
                    static_cast<unsigned long long>(f.sizeBytes));
      }
    }
  }
  if (o.json) {
    // The object is printed even when no disk qualified, with empty arrays; "machine" is null for
    // the real machine.
    std::printf("{\"schema\":1,\"machine\":%s,\"disks\":[", m.sim ? JsonString(m.sim->Path()).c_str() : "null");
    for (size_t i = 0; i < json.size(); ++i) std::printf("%s%s", i ? "," : "", json[i].c_str());
    std::printf("],\"excluded\":[");
    for (size_t i = 0; i < excludedJson.size(); ++i) std::printf("%s%s", i ? "," : "", excludedJson[i].c_str());
    std::printf("]}\n");
  }
  return kExitOk;
}

}  // namespace korv::cli
