// SPDX-License-Identifier: GPL-3.0-or-later
// Device records and device lists: the live records of the machine's disks (and the other kinds
// the layer names), each with the facts the enumeration found. Records belong to their list; the
// window thread (or the command's main thread) owns every list.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korv {

class clScsiTransport;

enum class DeviceKind : int16_t { DriveLetter = 1, Disk = 2, Usb = 5, Volume = 8 };

// Change state of a record. Removed records are skipped by every lookup and are destroyed only by
// the poll callback of the application.
enum class DeviceState : uint8_t { Idle = 0, Added = 1, Changed = 2, Seen = 3, Removed = 4 };

// Storage bus codes with the printed names of BusTypeName.
enum BusType : uint32_t {
  kBusUnknown = 0,
  kBusScsi = 1,
  kBusAtapi = 2,
  kBusAta = 3,
  kBus1394 = 4,
  kBusSsa = 5,
  kBusFibre = 6,
  kBusUsb = 7,
  kBusRaid = 8,
  kBusIscsi = 9,
  kBusSas = 10,
  kBusSata = 11,
  kBusSd = 12,
  kBusMmc = 13,
  kBusVirtual = 14,
  kBusFileBackedVirtual = 15,
  kBusSpaces = 16,
  kBusNvme = 17,
};

// "SATA", "USB", "Nvme", ...; "Unknown" for codes outside the table.
const char* BusTypeName(uint32_t bus);
// The code of a printed name (case-insensitive; "NVMe" and "Nvme" both work); false when unknown.
bool ParseBusType(const std::string& name, uint32_t& bus);

// A partition of a disk as the machine shows it.
struct PartitionFacts {
  std::string name;     // kernel name ("sda1"); empty when the machine has no node for it
  std::string devPath;  // "/dev/sda1", or empty
  uint32_t number = 0;  // partition number of the node
  uint64_t start = 0;   // first 512-byte sector
  uint64_t sectors = 0; // length in 512-byte sectors
};

// What the enumeration found about one block device of /sys/block (or a simulated disk).
struct DiskFacts {
  std::string name;          // kernel name ("sda", "nvme0n1"); the machine section for a simulated disk
  std::string devPath;       // node path ("/dev/sda") or the image file of a simulated disk
  std::string sysPath;       // machine path of the device's sysfs folder (/sys/devices/.../block/sda)
  std::string kind;          // "disk", "loop", "md", "dm", "mmc-boot", "ram", "rom", "floppy"
  std::string excluded;      // why the device is not a disk of the list; empty = it is
  std::string parent;        // the disk this one is a part or path of (mmc boot area, NVMe path)
  std::vector<std::string> slaves;  // md/dm members (kernel names)
  uint32_t bus = kBusUnknown;
  std::string transport;     // "sata", "ata", "usb", "uas", "nvme", "nvme-tcp", "virtio", ...
  bool removable = false;
  bool rotational = true;
  bool readOnly = false;
  uint64_t sizeBytes = 0;    // sysfs size x 512
  uint32_t logicalSectorSize = 512;
  std::string vendor;
  std::string model;
  std::string serial;
  std::string firmware;
  std::string wwid;
  std::string identity;      // normalised identity key; never empty
  uint64_t diskSeq = 0;      // disk sequence number, 0 = unknown
  unsigned major = 0;
  unsigned minor = 0;
  uint16_t usbVendorId = 0;  // of the USB device in front of the disk, 0 = none
  uint16_t usbProductId = 0;
  std::vector<PartitionFacts> partitions;  // in partition-number order
};

class clDeviceList;

class clDevice {
 public:
  explicit clDevice(DeviceKind kind) : kind_(kind) {}
  virtual ~clDevice() = default;
  clDevice(const clDevice&) = delete;
  clDevice& operator=(const clDevice&) = delete;

  virtual int GetNumber() { return -1; }
  virtual void LoadName() {}
  // The device path, or none.
  virtual const std::string* GetPath() const { return path_.empty() ? nullptr : &path_; }

  DeviceKind Kind() const { return kind_; }
  DeviceState State() const { return state_; }
  void SetState(DeviceState s) { state_ = s; }
  uint32_t DevNode() const { return devNode_; }
  void SetDevNode(uint32_t n) { devNode_ = n; }
  void SetPath(std::string p) { path_ = std::move(p); }
  const std::optional<std::string>& Name() const { return name_; }
  void SetName(std::optional<std::string> n) { name_ = std::move(n); }
  clDeviceList* Owner() const { return owner_; }

 private:
  friend class clDeviceList;
  DeviceKind kind_;
  DeviceState state_ = DeviceState::Idle;
  uint32_t devNode_ = 0;
  std::string path_;
  std::optional<std::string> name_;
  clDeviceList* owner_ = nullptr;
};

// A whole disk. Its identity and disk sequence number tell a reused kernel name apart.
class clDisk : public clDevice {
 public:
  explicit clDisk(DiskFacts facts);
  int GetNumber() override { return number_; }
  int Number() const { return number_; }
  void LoadName() override;

  const DiskFacts& Facts() const { return facts_; }
  DiskFacts& MutableFacts() { return facts_; }
  void SetNumber(int n) { number_ = n; }
  uint16_t BridgeId() const { return bridgeId_; }
  void SetBridgeId(uint16_t id) { bridgeId_ = id; }

  // Opens the pass-through transport of the disk (SG_IO on its node, or the simulated machine's
  // answers). None when the disk has no node or cannot be opened. The caller owns the result.
  std::unique_ptr<clScsiTransport> OpenTransport() const;
  using TransportFactory = std::function<std::unique_ptr<clScsiTransport>(const DiskFacts&)>;
  void SetTransportFactory(TransportFactory f) { transportFactory_ = std::move(f); }

 private:
  DiskFacts facts_;
  int number_ = -1;
  uint16_t bridgeId_ = 0;
  TransportFactory transportFactory_;
};

// A list of records of one kind. Destroying the list destroys its records.
class clDeviceList {
 public:
  explicit clDeviceList(DeviceKind kind) : kind_(kind) {}
  clDeviceList(const clDeviceList&) = delete;
  clDeviceList& operator=(const clDeviceList&) = delete;

  DeviceKind Kind() const { return kind_; }
  // Appends a record (its state becomes added) and returns it.
  clDevice* Append(std::unique_ptr<clDevice> record);
  // Unlinks and destroys a record of this list.
  void Destroy(clDevice* record);
  size_t Size() const { return records_.size(); }
  // Calls f for every record front to back; f may destroy the record it was given.
  void ForEach(const std::function<void(clDevice&)>& f);
  // Lookups skipping removed records.
  clDevice* FindByDevNode(uint32_t devNode) const;
  clDevice* FindByPath(const std::string& path) const;  // exact comparison
  clDisk* FindDiskByNumber(int number) const;
  std::vector<clDevice*> Records() const;

 private:
  DeviceKind kind_;
  std::list<std::unique_ptr<clDevice>> records_;
};

// Stable small id of a sysfs path for the program's life (1, 2, ... in first-seen order).
uint32_t DevNodeOf(const std::string& sysPath);

// Natural order of kernel names ("sda" < "sdb" < "sdaa", "nvme2n1" < "nvme10n1").
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace korv
