# SPDX-License-Identifier: GPL-3.0-or-later
"""Enumeration from generated sysfs trees: kind, exclusion, parent, bus, size, removable and the
policy role of every block device, cross-checked with lsblk --sysroot on the same tree."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysfstree  # noqa: E402

CLI = os.environ.get("KORV_CLI", "korvanthel-cli")
TMP = os.environ.get("KORV_TMP", "/tmp/korv-itest")


def list_json(root, *args):
    env = dict(os.environ, KORVANTHEL_ROOT=root)
    env.pop("KORVANTHEL_MACHINE", None)
    r = subprocess.run([CLI, "list", "--json"] + list(args), env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise AssertionError("list failed (%d): %s" % (r.returncode, r.stderr))
    return json.loads(r.stdout)


class SysfsTrees(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(TMP, "devices-sysfs")
        shutil.rmtree(cls.root, ignore_errors=True)
        os.makedirs(cls.root)
        cls.expected = sysfstree.standard_machine(cls.root)
        data = list_json(cls.root, "--all")
        cls.seen = {d["name"]: d for d in data["disks"] + data["excluded"]}
        cls.offered = {d["name"] for d in list_json(cls.root)["disks"]}

    def test_every_device_kind_bus_size_removable(self):
        self.assertEqual(sorted(self.expected), sorted(self.seen))
        for name, (kind, excluded, parent, bus, size, rm, transport, role) in self.expected.items():
            d = self.seen[name]
            with self.subTest(name=name):
                self.assertEqual(kind, d["type"])
                self.assertEqual(bus, d["bus"])
                self.assertEqual(transport, d["transport"])
                self.assertEqual(size, d["size"])
                self.assertEqual(rm, d["rm"])
                self.assertEqual(parent, d["pkname"])
                if excluded:
                    self.assertEqual("not a disk: " + excluded, d["reason"])
                    self.assertFalse(d["offered"])
                else:
                    self.assertEqual(role, d["role"])

    def test_plain_list_offers_only_what_the_policy_allows(self):
        want = {n for n, e in self.expected.items() if e[7] in ("source, target",)}
        self.assertEqual(want, self.offered)

    def test_partitions_and_identity(self):
        sda = self.seen["sda"]
        self.assertEqual([("sda1", 2048, 1000000), ("sda2", 1002048, 997952)],
                         [(c["name"], c["start"], c["sectors"]) for c in sda["children"]])
        # sysfs wwid first; a VPD page 0x80 serial when there is no wwid; the sysfs path last.
        self.assertEqual("t10.ATA_Samsung_SSD_860_EVO_500GB_S3Z1NB0K123456X", sda["identity"])
        self.assertEqual("eui.0025388b71b2c3d4", self.seen["nvme0n1"]["identity"])
        self.assertEqual("WD-4KN01", self.seen["sdf"]["identity"])
        self.assertEqual("path:/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", self.seen["vda"]["identity"])
        self.assertEqual(4096, self.seen["sdf"]["log-sec"])
        self.assertEqual("Disk 6 - 977M / ATA Samsung SSD 860", self.seen["sda"]["item"])

    def test_numbers_follow_natural_kernel_order(self):
        numbered = sorted((d["number"], n) for n, d in self.seen.items() if "number" in d)
        names = [n for _, n in numbered]
        self.assertEqual(["dm-0", "md0", "mmcblk0", "nvme0n1", "nvme1n1", "nvme2n1", "sda", "sdb", "sdc",
                          "sdf", "sdg", "vda"], names)
        self.assertEqual(list(range(len(names))), [n for n, _ in numbered])

    def test_udev_database_refines_what_sysfs_lacks(self):
        root = os.path.join(TMP, "devices-udev")
        shutil.rmtree(root, ignore_errors=True)
        t = sysfstree.Tree(root)
        t.block("sdx", "devices/platform/odd0", 8, 112, 4096)
        os.makedirs(os.path.join(root, "run/udev/data"))
        with open(os.path.join(root, "run/udev/data/b8:112"), "w") as f:
            f.write("S:disk/by-id/ata-X\nE:ID_BUS=ata\nE:ID_ATA_SATA=1\nE:ID_MODEL=Odd_Disk\n"
                    "E:ID_SERIAL=Odd_Disk_SER1\nE:ID_WWN_WITH_EXTENSION=0x5000000000000001\n")
        d = list_json(root, "--all")["disks"][0]
        self.assertEqual("SATA", d["bus"])
        self.assertEqual("0x5000000000000001", d["identity"])
        self.assertEqual("Odd_Disk", d["model"])

    def test_lsblk_reads_the_same_tree(self):
        if not shutil.which("lsblk"):
            self.skipTest("SKIPPED: lsblk is not installed")
        r = subprocess.run(["lsblk", "--sysroot", self.root, "-J", "-b", "-o",
                            "NAME,KNAME,TYPE,SIZE,RM,LOG-SEC,ROTA,PKNAME,START"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0 or not r.stdout.strip():
            self.skipTest("SKIPPED: lsblk cannot read the generated tree: " + r.stderr.strip())
        top = json.loads(r.stdout)["blockdevices"]
        flat = {}

        def walk(nodes, parent):
            for n in nodes:
                # Kernel names: lsblk shows a device-mapper device by its mapped name.
                flat.setdefault(n["kname"], []).append((n, parent))
                walk(n.get("children", []), n["kname"])

        walk(top, None)
        type_of = {"disk": {"disk"}, "loop": {"loop"}, "md": {"raid1"}, "dm": {"lvm"}, "mmc-boot": {"disk"},
                   "rom": {"rom"}}
        compared = 0
        for name, d in self.seen.items():
            if name not in flat:
                # lsblk leaves hidden paths out; so do we (as "hidden").
                self.assertEqual("not a disk: hidden", d["reason"], name)
                continue
            node, _ = flat[name][0]
            with self.subTest(name=name):
                self.assertEqual(int(node["size"]), d["size"])
                self.assertEqual(bool(node["rm"]), d["rm"])
                self.assertEqual(int(node["log-sec"]), d["log-sec"])
                self.assertEqual(bool(node["rota"]), d["rota"])
                self.assertIn(node["type"], type_of[d["type"]])
                compared += 1
            for c in d.get("children", []):
                pnode, pparent = flat[c["name"]][0]
                self.assertEqual(name, pparent)
                self.assertEqual(c["start"], int(pnode["start"]))
                self.assertEqual(c["sectors"] * 512, int(pnode["size"]))
        self.assertGreaterEqual(compared, 12)
        # Stacked devices hang below their slaves in lsblk's tree.
        self.assertEqual("sda2", flat["md0"][0][1])
        self.assertEqual("nvme0n1p1", flat["dm-0"][0][1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
