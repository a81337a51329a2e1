# SPDX-License-Identifier: GPL-3.0-or-later
"""Generated sysfs trees: the folders, attributes and links the kernel makes for block devices,
written under a root folder so the device layer (KORVANTHEL_ROOT) and lsblk (--sysroot) read them.
"""
import os


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="latin-1") as f:  # byte for byte (binary VPD pages)
        f.write(text)


def _link(path, target_abs):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(os.path.relpath(target_abs, os.path.dirname(path)), path)


class Tree:
    def __init__(self, root):
        self.root = root
        self.blocks = {}  # kernel name -> host path of its sysfs folder
        os.makedirs(os.path.join(root, "sys/block"), exist_ok=True)
        os.makedirs(os.path.join(root, "sys/dev/block"), exist_ok=True)

    def sys(self, rel):
        return os.path.join(self.root, "sys", rel.lstrip("/"))

    def attrs(self, rel, values):
        """Writes attribute files of a device folder (relative to /sys)."""
        for k, v in values.items():
            _write(os.path.join(self.sys(rel), k), v if v.endswith("\n") or k.startswith("vpd") else v + "\n")

    def link(self, rel, target_rel):
        _link(self.sys(rel), self.sys(target_rel))

    def block(self, name, parent, major, minor, sectors, removable=0, lbs=512, rota=1, hidden=None,
              ro=0, partitions=(), extra=None, device_link=True):
        """A whole disk below `parent` (a device folder relative to /sys, e.g.
        "devices/pci0000:00/.../0:0:0:0", or "devices/virtual" for a virtual disk)."""
        rel = "%s/block/%s" % (parent, name)
        d = self.sys(rel)
        self.attrs(rel, {
            "dev": "%d:%d" % (major, minor), "size": str(sectors), "removable": str(removable),
            "ro": str(ro), "ext_range": "16", "capability": "0",
            "uevent": "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=disk\n" % (major, minor, name),
            "queue/logical_block_size": str(lbs), "queue/physical_block_size": str(max(lbs, 512)),
            "queue/hw_sector_size": str(lbs), "queue/rotational": str(rota),
        })
        if hidden is not None:
            self.attrs(rel, {"hidden": str(hidden)})
        for sub in ("holders", "slaves"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        if device_link and not parent.startswith("devices/virtual"):
            self.link(rel + "/device", parent)
        self.link("block/" + name, rel)
        self.link("dev/block/%d:%d" % (major, minor), rel)
        for number, start, size in partitions:
            pname = name + ("p%d" % number if name[-1].isdigit() else "%d" % number)
            prel = rel + "/" + pname
            self.attrs(prel, {
                "partition": str(number), "start": str(start), "size": str(size), "ro": "0",
                "dev": "%d:%d" % (major, minor + number),
                "uevent": "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=partition\nPARTN=%d\n" % (major, minor + number, pname, number),
            })
            os.makedirs(os.path.join(self.sys(prel), "holders"), exist_ok=True)
            self.link("dev/block/%d:%d" % (major, minor + number), prel)
            self.blocks[pname] = self.sys(prel)
        if extra:
            self.attrs(rel, extra)
        self.blocks[name] = d
        return rel

    def stack(self, holder, slave):
        """`holder` (a whole device) is built on `slave` (a disk or partition)."""
        _link(os.path.join(self.blocks[holder], "slaves", slave), self.blocks[slave])
        _link(os.path.join(self.blocks[slave], "holders", holder), self.blocks[holder])


PCI = "devices/pci0000:00"


def standard_machine(root):
    """A machine with one of every kind the device layer tells apart. Returns the expected facts:
    name -> (kind, excluded, parent, bus, size in bytes, removable, transport, role)."""
    t = Tree(root)
    # libata SATA disk with two partitions.
    host = PCI + "/0000:00:17.0/ata1"
    t.attrs(host + "/link1/ata_link/link1", {"sata_spd": "6.0 Gbps"})
    scsi = host + "/host0/target0:0:0/0:0:0:0"
    t.attrs(scsi, {"vendor": "ATA     ", "model": "Samsung SSD 860 ", "rev": "4B6Q", "type": "0",
                   "wwid": "t10.ATA     Samsung SSD 860 EVO 500GB               S3Z1NB0K123456X"})
    t.block("sda", scsi, 8, 0, 2000000, rota=0, partitions=[(1, 2048, 1000000), (2, 1002048, 997952)])
    # UAS USB disk (not removable) behind a JMicron bridge.
    usb = PCI + "/0000:00:14.0/usb2/2-1"
    t.attrs(usb, {"idVendor": "152d", "idProduct": "0578"})
    t.attrs("bus/usb/drivers/uas", {"module": "uas"})
    t.link(usb + "/2-1:1.0/driver", "bus/usb/drivers/uas")
    scsi = usb + "/2-1:1.0/host6/target6:0:0/6:0:0:0"
    t.attrs(scsi, {"vendor": "JMicron ", "model": "Generic         ", "type": "0"})
    t.block("sdb", scsi, 8, 16, 1000000, partitions=[(1, 2048, 997952)])
    # usb-storage stick (removable).
    usb = PCI + "/0000:00:14.0/usb1/1-2"
    t.attrs(usb, {"idVendor": "0781", "idProduct": "5581"})
    t.attrs("bus/usb/drivers/usb-storage", {"module": "usb_storage"})
    t.link(usb + "/1-2:1.0/driver", "bus/usb/drivers/usb-storage")
    scsi = usb + "/1-2:1.0/host7/target7:0:0/7:0:0:0"
    t.attrs(scsi, {"vendor": "SanDisk ", "model": "Ultra           ", "type": "0"})
    t.block("sdc", scsi, 8, 32, 60000000, removable=1)
    # NVMe over PCIe with a partition.
    ctl = PCI + "/0000:00:1d.0/0000:3d:00.0/nvme/nvme0"
    t.attrs(ctl, {"model": "Samsung SSD 970 EVO Plus 1TB", "serial": "S4EWNX0N123456", "firmware_rev": "2B2QEXM7",
                  "transport": "pcie"})
    t.block("nvme0n1", ctl, 259, 0, 1953525168, rota=0, partitions=[(1, 2048, 1953523120)],
            extra={"wwid": "eui.0025388b71b2c3d4"})
    # NVMe over TCP.
    ctl = "devices/virtual/nvme-fabrics/ctl/nvme1"
    t.attrs(ctl, {"model": "Linux", "serial": "abcdef", "transport": "tcp"})
    t.block("nvme1n1", ctl, 259, 8, 20971520, rota=0, device_link=False, extra={"wwid": "uuid.1234"})
    t.link(t.blocks["nvme1n1"].split("/sys/", 1)[1] + "/device", ctl)
    # NVMe with native multipath: the head and its hidden path.
    sub = "devices/virtual/nvme-subsystem/nvme-subsys2"
    ctl = PCI + "/0000:00:1c.0/0000:3e:00.0/nvme/nvme2"
    t.attrs(ctl, {"model": "WD Blue SN570", "serial": "WD2", "transport": "pcie"})
    t.link(sub + "/nvme2", ctl)
    t.block("nvme2n1", sub, 259, 16, 976773168, rota=0, device_link=False, extra={"wwid": "eui.e8238fa6bf530001"})
    t.link(t.blocks["nvme2n1"].split("/sys/", 1)[1] + "/device", sub)
    t.block("nvme2c2n1", ctl, 259, 17, 976773168, rota=0, hidden=1)
    # virtio disk.
    vio = PCI + "/0000:00:02.0/virtio1"
    t.attrs(vio, {"vendor": "0x1af4", "device": "0x0002"})
    t.block("vda", vio, 254, 0, 41943040)
    # md RAID over sda2, LVM over the NVMe partition, a loop device.
    t.block("md0", "devices/virtual", 9, 0, 997376, extra={"md/level": "raid1", "md/metadata_version": "1.2"})
    t.stack("md0", "sda2")
    t.block("dm-0", "devices/virtual", 253, 0, 104857600, extra={"dm/name": "vg-root", "dm/uuid": "LVM-abcdef"})
    t.stack("dm-0", "nvme0n1p1")
    t.block("loop0", "devices/virtual", 7, 0, 204800, extra={"loop/backing_file": "/var/tmp/a.img"})
    # eMMC with its two boot areas.
    card = PCI + "/0000:00:1a.0/mmc_host/mmc0/mmc0:0001"
    t.attrs(card, {"type": "MMC", "name": "DG4016", "serial": "0x1a2b3c4d", "fwrev": "0x8"})
    t.block("mmcblk0", card, 179, 0, 30535680, partitions=[(1, 2048, 30533632)])
    t.block("mmcblk0boot0", card, 179, 8, 8192, extra={"force_ro": "1"}, ro=1)
    t.block("mmcblk0boot1", card, 179, 16, 8192, extra={"force_ro": "1"}, ro=1)
    # A 4096-byte-sector SATA disk, a SAS disk and an optical drive.
    host = PCI + "/0000:00:17.0/ata2"
    t.attrs(host + "/link2/ata_link/link2", {"sata_spd": "6.0 Gbps"})
    scsi = host + "/host1/target1:0:0/1:0:0:0"
    t.attrs(scsi, {"vendor": "ATA     ", "model": "WDC WD40EFAX-68J", "type": "0", "vpd_pg80": "\x00\x80\x00\x08WD-4KN01"})
    t.block("sdf", scsi, 8, 80, 7814037168, lbs=4096)
    scsi = PCI + "/0000:00:11.0/host5/port-5:0/end_device-5:0/target5:0:0/5:0:0:0"
    t.attrs(scsi, {"vendor": "SEAGATE ", "model": "ST4000NM0023    ", "type": "0"})
    t.block("sdg", scsi, 8, 96, 7814037168)
    host = PCI + "/0000:00:17.0/ata3"
    t.attrs(host + "/link3/ata_link/link3", {"sata_spd": "1.5 Gbps"})
    scsi = host + "/host2/target2:0:0/2:0:0:0"
    t.attrs(scsi, {"vendor": "HL-DT-ST", "model": "DVDRAM GH24NSD1 ", "type": "5"})
    t.block("sr0", scsi, 11, 0, 2097151, removable=1)
    G = 512
    return {
        "sda": ("disk", "", None, "SATA", 2000000 * G, False, "sata", "source, target"),
        "sdb": ("disk", "", None, "USB", 1000000 * G, False, "uas", "refused: bus USB"),
        "sdc": ("disk", "", None, "USB", 60000000 * G, True, "usb", "refused: bus USB (removable)"),
        "nvme0n1": ("disk", "", None, "Nvme", 1953525168 * G, False, "nvme", "source, target"),
        "nvme1n1": ("disk", "", None, "Nvme", 20971520 * G, False, "nvme-tcp", "refused: bus Nvme over a network transport"),
        "nvme2n1": ("disk", "", None, "Nvme", 976773168 * G, False, "nvme", "source, target"),
        "nvme2c2n1": ("disk", "hidden", "nvme2n1", "Nvme", 976773168 * G, False, "nvme", None),
        "vda": ("disk", "", None, "Virtual", 41943040 * G, False, "virtio", "refused: bus Virtual"),
        "md0": ("md", "", None, "RAID", 997376 * G, False, "md", "source, target"),
        "dm-0": ("dm", "", None, "Virtual", 104857600 * G, False, "dm", "refused: bus Virtual"),
        "loop0": ("loop", "loop device", None, "FileBackedVirtual", 204800 * G, False, "loop", None),
        "mmcblk0": ("disk", "", None, "MMC", 30535680 * G, False, "mmc", "refused: bus MMC"),
        "mmcblk0boot0": ("mmc-boot", "mmc boot partition", "mmcblk0", "MMC", 8192 * G, False, "mmc", None),
        "mmcblk0boot1": ("mmc-boot", "mmc boot partition", "mmcblk0", "MMC", 8192 * G, False, "mmc", None),
        "sdf": ("disk", "", None, "SATA", 7814037168 * G, False, "sata", "refused: 4096-byte sectors"),
        "sdg": ("disk", "", None, "SAS", 7814037168 * G, False, "sas", "refused: bus SAS"),
        "sr0": ("rom", "optical drive", None, "SATA", 2097151 * G, True, "sata", None),
    }
