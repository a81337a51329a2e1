# SPDX-License-Identifier: GPL-3.0-or-later
"""The system report DeviceInfo.txt checked against independent tools on this machine: disks and
their lengths (lsblk), the layouts of loop devices (sfdisk), network adapters and gateways (ip),
the processor (/proc/cpuinfo) and a firmware table (dmidecode --from-dump); and the report a clone
run with an unreadable source sector leaves in its result folder next to Log.TXT."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import korvtest as k  # noqa: E402

TOOL = os.environ.get("KORV_REPORT_TOOL", "korv-report-tool")


def decode(data):
    assert data[:2] == b"\xff\xfe", "no UTF-16LE byte-order mark"
    text = data[2:].decode("utf-16-le")
    assert "\n" not in text.replace("\r\n", ""), "a line does not end in CR LF"
    assert text.endswith("\r\n")
    return text.split("\r\n")[:-1]


def report(machine=None, env=None):
    out = os.path.join(k.scratch("report_out"), "DeviceInfo.txt")
    cmd = [TOOL, out] + (["--machine", machine] if machine else [])
    k.run(cmd, env=env)
    with open(out, "rb") as f:
        return decode(f.read())


def values(lines, prefix):
    """The bracketed values of every line starting with prefix."""
    return [l[len(prefix):l.rindex("]")] for l in lines if l.startswith(prefix)]


def disk_blocks(lines):
    """Disk blocks by kernel name (the third bracket of the identity line)."""
    blocks, cur = {}, None
    for l in lines:
        if re.match(r"^Disk \[\d+\]", l):
            cur = [l]
            continue
        if cur is not None:
            if l == "":
                ident = re.match(r"^ \[[0-9A-F]{8}\] = \[.*?\] \[.*?\] \[(.*?)\]", cur[2])
                blocks[ident.group(1)] = cur
                cur = None
            else:
                cur.append(l)
    return blocks


def layout_entries(block):
    """Partition entries of a disk block: dicts of the entry, MBR and GPT lines."""
    entries, cur = [], None
    for l in block:
        if l.startswith("  Partition Entry ["):
            cur = None if l.endswith("(Empty)") else {}
            if cur is not None:
                entries.append(cur)
            continue
        m = re.match(r"^   (\w[\w ]*?)\s+= \[(.*)\]$", l)
        if m and cur is not None:
            cur[m.group(1)] = m.group(2)
    return entries


CPUID_C = r"""
#include <cpuid.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  unsigned r[12];
  if (__get_cpuid_max(0x80000000, 0) < 0x80000004) return 1;
  for (unsigned i = 0; i < 3; ++i) __get_cpuid(0x80000002 + i, &r[4 * i], &r[4 * i + 1], &r[4 * i + 2], &r[4 * i + 3]);
  char s[49];
  memcpy(s, r, 48);
  s[48] = 0;
  puts(s);
  return 0;
}
"""


def cpuid_brand():
    """The brand text read with the compiler's cpuid.h, or None when nothing can compile it."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    d = k.scratch("report_cpuid")
    src, exe = os.path.join(d, "b.c"), os.path.join(d, "b")
    with open(src, "w") as f:
        f.write(CPUID_C)
    if k.run([cc, "-o", exe, src], check=False).returncode != 0:
        return None
    r = k.run([exe], check=False)
    return " ".join(r.stdout.replace("\0", "").split()) if r.returncode == 0 else None


class HostFacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lines = report()

    def test_processor_matches_cpuinfo(self):
        with open("/proc/cpuinfo") as f:
            info = f.read()
        vendor = re.search(r"^vendor_id\s*:\s*(.*)$", info, re.M)
        model = re.search(r"^model name\s*:\s*(.*)$", info, re.M)
        if not vendor:
            self.skipTest("no vendor_id in /proc/cpuinfo (not an x86 processor)")
        self.assertEqual(values(self.lines, " Vendor String = ["), [vendor.group(1).strip()])
        # The brand text: /proc/cpuinfo's model name where the kernel took it from the processor;
        # a sandboxed kernel may show its own, so the leaves are also read by the compiler's cpuid.h.
        brand = cpuid_brand()
        if brand is None and model:
            brand = " ".join(model.group(1).split())
        if brand is None:
            self.skipTest("neither a C compiler nor a model name in /proc/cpuinfo to compare the brand with")
        self.assertEqual(values(self.lines, " Brand String = ["), [brand])
        (valid,) = [l for l in self.lines if l.startswith(" Valid ID is ")]
        a, b, count = re.match(r" Valid ID is \[0x0\]-\[0x([0-9A-F]+)\], \[0x80000000\]-\[0x([0-9A-F]+)\], Count=\[(\d+)\]",
                               valid).groups()
        self.assertEqual(int(count), int(a, 16) + 1 + int(b, 16) - 0x80000000 + 1)

    def test_memory_matches_meminfo(self):
        with open("/proc/meminfo") as f:
            mem = dict(re.findall(r"^(\w+):\s+(\d+)", f.read(), re.M))
        (line,) = [l for l in self.lines if l.startswith(" Physical Memory : [")]
        avail, total = map(int, re.findall(r"\[(\d+)\]", line))
        self.assertEqual(total, int(mem["MemTotal"]) // 1024)
        self.assertLessEqual(avail, total)

    def test_adapters_match_ip(self):
        links = json.loads(k.run(["ip", "-j", "addr"]).stdout)
        routes = json.loads(k.run(["ip", "-j", "route", "show", "default"]).stdout)
        want = {l["ifname"]: l for l in links if l.get("link_type") != "loopback"}
        got = values(self.lines, "  AdapterName = [")
        if not want:
            self.assertIn(" ** GetAdaptersInfo fail, Error=[232]", self.lines)
            return
        self.assertEqual(sorted(got), sorted(want))
        # Each adapter block: its MAC, IPv4 addresses and default gateways.
        text = "\n".join(self.lines)
        for name, link in want.items():
            block = re.search(r" Adapter\[\d+\] :\n  Index = \[\d+\]\n  AdapterName = \[%s\]\n(.*?)\n\n" % re.escape(name),
                              text, re.S).group(1)
            mac = re.search(r"  MAC Address = \[(.*)\]", block).group(1)
            if link.get("link_type") == "ether":
                self.assertEqual(mac, link["address"].upper(), name)
            addrs = set(re.findall(r"IPAddress=\[([0-9.]+)\]", block.split("GatewayList")[0]))
            self.assertEqual(addrs, {a["local"] for a in link.get("addr_info", []) if a["family"] == "inet"}, name)
            gws = set(re.findall(r"IPAddress=\[([0-9.]+)\]", block.split("GatewayList")[1].split("DhcpServer")[0]))
            self.assertEqual(gws, {r["gateway"] for r in routes if r.get("dev") == name and "gateway" in r}, name)
        self.assertIn(" NumAdapters=[%d]" % len(want), self.lines)

    def test_disks_match_lsblk(self):
        devs = json.loads(k.run(["lsblk", "-b", "-J", "-d", "-o", "NAME,SIZE,TYPE"]).stdout)["blockdevices"]
        want = {d["name"]: int(d["size"]) for d in devs
                if d["type"] == "disk" and not re.match(r"^(loop|ram|zram)\d", d["name"]) and int(d["size"]) > 0}
        blocks = disk_blocks(self.lines)
        self.assertEqual(sorted(blocks), sorted(want))
        for name, size in want.items():
            try:
                os.close(os.open("/dev/" + name, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                # The report cannot open it either: it says so and goes on.
                self.assertIn(" ** Open Disk fail !", blocks[name], name)
                continue
            self.assertIn(" DiskLength = [%d] " % size, "\n".join(blocks[name]) + " ", name)

    def test_disk_layouts_match_sfdisk(self):
        blocks = disk_blocks(self.lines)
        if not blocks:
            self.skipTest("this machine has no disk besides loop and RAM devices")
        for name, block in blocks.items():
            r = k.run(["sfdisk", "-J", "/dev/" + name], check=False)
            if r.returncode != 0:
                self.assertTrue(any("GetDriveLayout" in l for l in block) or
                                not any("PARTITION_STYLE" in l for l in block), name)
                continue
            table = json.loads(r.stdout)["partitiontable"]
            check_layout(self, block, table, 512)


def check_layout(test, block, table, sector):
    entries = layout_entries(block)
    parts = table["partitions"]
    if table["label"] == "gpt":
        test.assertIn(" DRIVE_LAYOUT_INFORMATION_EX : PARTITION_STYLE_GPT : Partition Count=[%d]" % len(parts), block)
        test.assertIn("  Disk ID = [{%s}]" % table["id"].upper(), block)
        test.assertEqual(len(entries), len(parts))
        for e, p in zip(entries, sorted(parts, key=lambda p: p["node"])):
            test.assertEqual(int(e["Starting Offset"]), p["start"] * sector)
            test.assertEqual(int(e["Partition Length"]), p["size"] * sector)
            test.assertEqual(e["Partition Type"], "{%s}" % p["type"].upper())
            test.assertEqual(e["Partition ID"], "{%s}" % p["uuid"].upper())
            test.assertEqual(e["Name"], p.get("name", ""))
    else:
        test.assertIn("Signature=[0x%08X]" % int(table["id"], 16),
                      [l for l in block if "PARTITION_STYLE_MBR" in l][0])
        primaries = [p for p in parts if int(re.search(r"(\d+)$", p["node"]).group(1)) <= 4]
        used = [e for e in entries if e["Partition Type"] not in ("0x05", "0x0F", "0x85")]
        test.assertGreaterEqual(len(used), len(primaries))
        by_start = {int(e["Starting Offset"]): e for e in entries}
        for p in parts:
            e = by_start[p["start"] * sector]
            test.assertEqual(int(e["Partition Length"]), p["size"] * sector, p["node"])
            test.assertEqual(int(e["Partition Type"], 16), int(p["type"], 16), p["node"])
            test.assertEqual(e["Boot Indicator"], "true" if p.get("bootable") else "false", p["node"])


class LoopLayouts(unittest.TestCase):
    """Layouts written by sfdisk onto an image, read through a loop device of a machine file."""

    def run_case(self, script):
        d = k.scratch("report_loop")
        img = k.make_disk(os.path.join(d, "disk.img"), 64 * k.MiB)
        k.sfdisk(img, script)
        with k.loop_device(img) as dev:
            machine = os.path.join(d, "machine.ini")
            with open(machine, "w") as f:
                f.write("[Machine]\nSystem=Disk9\n\n[Disk1]\nDevice=%s\nBus=SATA\nModel=LOOP FIXTURE\n"
                        "Serial=LF1\nRotation=7200\n\n[Disk9]\nImage=disk.img\n" % dev)
            lines = report(machine)
            table = json.loads(k.run(["sfdisk", "-J", dev]).stdout)["partitiontable"]
        blocks = [b for b in disk_blocks(lines).values() if "  Product = [LOOP FIXTURE]" in b]
        self.assertEqual(len(blocks), 1)
        check_layout(self, blocks[0], table, 512)
        self.assertIn("  ModelName = [LOOP FIXTURE]", blocks[0])
        self.assertIn("  SerialNo = [LF1]", blocks[0])
        self.assertIn("  Nominal media rotation rate = [7200]", blocks[0])
        return lines

    def test_gpt(self):
        self.run_case("label: gpt\nfirst-lba: 34\nstart=2048, size=16MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Data one\"\n"
                      "start=40960, size=8MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"linux\"\n")

    def test_mbr_with_logical(self):
        lines = self.run_case("label: dos\nlabel-id: 0x5eedc0de\nstart=2048, size=8MiB, type=7, bootable\n"
                              "start=20480, size=30MiB, type=5\nstart=22528, size=4MiB, type=c\n"
                              "start=32768, size=4MiB, type=83\n")
        self.assertTrue(any(l.startswith("  Partition Entry [") and l.endswith("(Empty)") for l in lines))


def smbios3(table):
    """A 24-byte SMBIOS 3.2 entry point for a table at offset 0x20 (the dump layout)."""
    ep = bytearray(struct.pack("<5sBBBBBBBIQ", b"_SM3_", 0, 0x18, 3, 2, 0, 1, 0, len(table), 0x20))
    ep[5] = (-sum(ep)) & 0xFF
    return bytes(ep)


def smbios_table():
    def struct_(type_, handle, body, strings):
        formatted = struct.pack("<BBH", type_, 4 + len(body), handle) + body
        tail = b"".join(s.encode() + b"\0" for s in strings) + b"\0" if strings else b"\0\0"
        return formatted + tail
    t = struct_(0, 0, bytes([1, 2, 0, 0, 3, 0]) + bytes(12), ["Oracle BIOS", "9.9"])
    t += struct_(1, 1, bytes([1, 2, 3, 0]) + bytes(19), ["Maker Ltd", "Box 3000", "rev A"])
    t += struct_(2, 2, bytes([1, 2, 0, 0]) + bytes(7), ["Board Co", "Main 1"])
    t += struct_(127, 3, b"", [])
    return t


class FirmwareTable(unittest.TestCase):
    def test_matches_dmidecode_from_dump(self):
        if not shutil.which("dmidecode"):
            self.skipTest("dmidecode is not installed")
        d = k.scratch("report_dmi")
        table = smbios_table()
        ep = smbios3(table)
        tables = os.path.join(d, "root", "sys", "firmware", "dmi", "tables")
        os.makedirs(tables)
        with open(os.path.join(tables, "smbios_entry_point"), "wb") as f:
            f.write(ep)
        with open(os.path.join(tables, "DMI"), "wb") as f:
            f.write(table)
        dump = os.path.join(d, "dump.bin")
        with open(dump, "wb") as f:
            f.write(ep + bytes(0x20 - len(ep)) + table)
        env = dict(os.environ, KORVANTHEL_ROOT=os.path.join(d, "root"))
        lines = report(env=env)
        out = k.run(["dmidecode", "--from-dump", dump]).stdout
        ver = re.search(r"SMBIOS (\d+)\.(\d+)", out)
        self.assertIn("SM-BIOS Verion=[%s.%s], DataLength=[%d]" % (ver.group(1), ver.group(2), len(table)), lines)

        def field(type_, name):
            sec = re.search(r"DMI type %d,.*?\n\n" % type_, out + "\n\n", re.S).group(0)
            return re.search(r"\t%s: (.*)" % name, sec).group(1)
        self.assertIn("  Type1 Manufacturer = [%s]" % field(1, "Manufacturer"), lines)
        self.assertIn("  Type1 Product = [%s]" % field(1, "Product Name"), lines)
        self.assertIn("  Type2 Manufacturer = [%s]" % field(2, "Manufacturer"), lines)
        self.assertIn("  Type2 Product = [%s]" % field(2, "Product Name"), lines)

    def test_absent_table_writes_failure_line(self):
        d = k.scratch("report_nodmi")
        os.makedirs(os.path.join(d, "root"))
        lines = report(env=dict(os.environ, KORVANTHEL_ROOT=os.path.join(d, "root")))
        self.assertIn(" ** Read SM-BIOS fail", lines)
        self.assertIn(" * Create DiskList fail !", lines)


def image_index(path):
    trailer = k.read_at(path, os.path.getsize(path) - 512, 512)
    index_offset, count = struct.unpack_from("<QI", trailer, 32)
    raw = k.read_at(path, index_offset, count * 32)
    return [struct.unpack_from("<QQII", raw, i * 32) for i in range(count)]


class FailedClone(unittest.TestCase):
    def test_unreadable_source_sector_leaves_report(self):
        # An image source whose block holding the partition's first sectors is damaged: reading it
        # fails as a bad sector would, so the run logs error lines.
        d = k.scratch("report_clone")
        raw = k.make_disk(os.path.join(d, "raw.img"), 32 * k.MiB)
        k.sfdisk(raw, "label: dos\nstart=2048, size=16MiB, type=83\n")
        k.write_at(raw, 2048 * k.SECTOR, b"compressible partition content. " * (16 * k.MiB // 32))
        img = os.path.join(d, "src.NDM")
        k.clone(raw, image=img)
        exported = os.path.join(d, "exported.img")
        k.cli("image", "export", img, exported, check=0)
        start = k.partitions(exported)[0][0]
        block = [e for e in image_index(img) if e[0] <= start * k.SECTOR < e[0] + e[2]]
        self.assertEqual(len(block), 1)
        _, file_off, disk_len, stored = block[0]
        self.assertLess(stored, disk_len)
        k.write_at(img, file_off, b"\xff" * stored)
        t = k.make_disk(os.path.join(d, "t.img"), 64 * k.MiB)
        logs = os.path.join(d, "logs")
        os.makedirs(logs)
        k.clone(img, [t], check=1, log_dir=logs)
        (folder,) = os.listdir(logs)
        names = sorted(os.listdir(os.path.join(logs, folder)))
        self.assertIn("Log.TXT", names)
        self.assertIn("DeviceInfo.txt", names)
        with open(os.path.join(logs, folder, "DeviceInfo.txt"), "rb") as f:
            lines = decode(f.read())
        self.assertEqual(lines[0], "Korvanthel ")
        self.assertIn(" Screen Size = [none]", lines)
        for header in ("OS Info :", "CPU ID :", "Net Adapter :", "ATA Controller :", "USB :", "Disk Class :",
                       "Volume Class :"):
            self.assertIn(header, lines)

    def test_clean_clone_leaves_no_report(self):
        d = k.scratch("report_clean")
        raw = k.make_disk(os.path.join(d, "raw.img"), 16 * k.MiB)
        k.sfdisk(raw, "label: dos\nstart=2048, size=8MiB, type=83\n")
        t = k.make_disk(os.path.join(d, "t.img"), 32 * k.MiB)
        logs = os.path.join(d, "logs")
        os.makedirs(logs)
        # The blank partition is not copied: there is nothing for --verify to compare.
        k.clone(raw, [t], check=0, log_dir=logs, verify=False)
        for folder in os.listdir(logs):
            self.assertNotIn("DeviceInfo.txt", os.listdir(os.path.join(logs, folder)))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIPPED: loop devices and the result folder need root")
        sys.exit(77)
    k.main()
