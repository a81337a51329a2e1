# SPDX-License-Identifier: GPL-3.0-or-later
"""The simulated machine through korvanthel-cli: list texts and roles, machine-file errors, a real
loop overlay (sizes against blockdev, SG_IO refused by the loop driver), --watch following a loop
that is attached and detached, and an opt-in check of a real SG device against smartctl/sg_inq."""
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

CLI = os.environ.get("KORV_CLI", "korvanthel-cli")
TMP = os.environ.get("KORV_TMP", "/tmp/korv-itest")


def cli(*args, check=0):
    env = dict(os.environ)
    env.pop("KORVANTHEL_ROOT", None)
    r = subprocess.run([CLI] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != check:
        raise AssertionError("%s -> %d (want %d)\n%s\n%s" % (args, r.returncode, check, r.stdout, r.stderr))
    return r


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


class Machine(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(TMP, "devices-machine", self._testMethodName)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def image(self, name, size, fat=False):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(size)
        if fat:
            run(["sfdisk", "-q", path], input="label: dos\n2048,,c\n", check=True)
            run(["mkfs.fat", "-F", "32", "--offset", "2048", path, str((size - 2048 * 512) // 1024)], check=True)
        return path

    def machine(self, text):
        path = os.path.join(self.dir, "machine.ini")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_list_texts_roles_and_order(self):
        self.image("sys.img", 64 << 20, fat=True)
        self.image("data.img", 32 << 20)
        m = self.machine("[Machine]\nSystem=Disk2\n"
                         "[Disk2]\nImage=sys.img\nModel=Boot SSD\nSerial=SYS 1\nRotation=1\n"
                         "[Disk0]\nImage=data.img\nBus=SATA\nModel=Data HDD\nWwn=0x5000c500aa\nRotation=7200\n"
                         "[Disk1]\nImage=data.img\nBus=SATA\nSectorSize=4096\n"
                         "[Disk3]\nImage=data.img\nBus=USB\nRemovable=1\n"
                         "[Disk4]\nImage=data.img\nBus=Virtual\n")
        out = cli("--machine", m, "list").stdout
        blocks = out.strip().split("\n\n")
        self.assertEqual(["Disk 0 - 32M / Data HDD", "Disk 2 - 64M / Boot SSD"], [b.splitlines()[0] for b in blocks])
        self.assertIn("  bus       SATA\n  size      65536 x 512 bytes\n  media     HDD\n  role      source, target\n"
                      "  identity  0x5000c500aa", blocks[0])
        self.assertIn("  media     SSD\n  role      source only (system disk)\n  identity  SYS_1", blocks[1])
        self.assertRegex(blocks[1], r"partition -  start 2048  sectors 129024  FAT32")
        full = cli("--machine", m, "list", "--all").stdout
        self.assertIn("role      refused: 4096-byte sectors", full)
        self.assertIn("role      refused: bus USB (removable)", full)
        self.assertIn("role      refused: bus Virtual", full)
        verbose = cli("--machine", m, "list", "--verbose").stdout
        self.assertIn("  ATA route sat\n  serial    SYS 1\n  firmware  1.0", verbose)
        # The environment variable works like the option.
        env = dict(os.environ, KORVANTHEL_MACHINE=m)
        r = subprocess.run([CLI, "list", "--json"], env=env, stdout=subprocess.PIPE, text=True)
        disks = json.loads(r.stdout)["disks"]
        self.assertEqual([0, 2], [d["number"] for d in disks])
        self.assertEqual(["source, target", "source only (system disk)"], [d["role"] for d in disks])

    def test_machine_file_errors_name_the_line_and_exit_2(self):
        self.image("a.img", 1 << 20)
        m = self.machine("[Machine]\nMonitor=none\n[Disk1]\nImage=a.img\nBus=Parallel\n")
        r = cli("--machine", m, "list", check=2)
        self.assertIn(m + ":5: unknown bus Parallel", r.stderr)
        r = cli("list", "--machine", os.path.join(self.dir, "missing.ini"), check=2)
        self.assertIn("missing.ini:0:", r.stderr)

    def test_clone_and_info_follow_the_machine_policy(self):
        self.image("sys.img", 64 << 20, fat=True)
        for name in ("data.img", "k4.img", "usb.img", "virt.img", "usbfixed.img", "free.img"):
            self.image(name, 96 << 20)
        m = self.machine("[Machine]\nSystem=Disk0\n"
                         "[Disk0]\nImage=sys.img\nModel=Boot SSD\n"
                         "[Disk1]\nImage=data.img\nBus=SATA\nModel=Data HDD\n"
                         "[Disk2]\nImage=k4.img\nSectorSize=4096\n"
                         "[Disk3]\nImage=usb.img\nBus=USB\nRemovable=1\n"
                         "[Disk4]\nImage=virt.img\nBus=Virtual\n"
                         "[Disk5]\nImage=usbfixed.img\nBus=USB\n")
        reasons = {}
        for block in cli("--machine", m, "list", "--all").stdout.strip().split("\n\n"):
            role = [l for l in block.splitlines() if l.startswith("  role")][0].split(None, 1)[1]
            reasons[block.splitlines()[0]] = role
        sys_img = os.path.join(self.dir, "sys.img")
        logs = os.path.join(self.dir, "logs")
        os.makedirs(logs)
        # Target, the disk `list --all` names, the reason words it prints there.
        cases = [
            ("sys.img", "Disk 0 - 64M / Boot SSD", "system disk"),
            ("k4.img", "Disk 2 - 96M /", "4096-byte sectors"),
            ("usb.img", "Disk 3 - 96M /", "bus USB (removable)"),
            ("virt.img", "Disk 4 - 96M /", "bus Virtual"),
            ("usbfixed.img", "Disk 5 - 96M /", "bus USB"),
        ]
        for name, item, reason in cases:
            with self.subTest(target=name):
                self.assertIn(reason, reasons[item])
                target = os.path.join(self.dir, name)
                before = open(target, "rb").read(1 << 20)
                source = os.path.join(self.dir, "data.img") if name == "sys.img" else sys_img
                if name == "sys.img":
                    shutil.copyfile(sys_img, source)  # a sound source that is not the target
                r = cli("--machine", m, "clone", "--source", source, "--target", target, "--yes",
                        "--log-dir", logs, check=2)
                self.assertIn("target %s is %s, refused: %s\n" % (target, item, reason), r.stderr)
                self.assertEqual(before, open(target, "rb").read(1 << 20), "the target was written")
                self.assertEqual([], os.listdir(logs))
        # Sources: the policy's refusals hold for clone and info; the system disk is a source and
        # is marked as the system disk.
        usb = os.path.join(self.dir, "usb.img")
        r = cli("--machine", m, "clone", "--source", usb, "--target", os.path.join(self.dir, "data.img"),
                "--yes", check=2)
        self.assertIn("source %s is Disk 3 - 96M /, refused: bus USB (removable)" % usb, r.stderr)
        r = cli("--machine", m, "info", usb, check=2)
        self.assertIn("refused: bus USB (removable)", r.stderr)
        self.assertEqual("", r.stdout)
        out = cli("--machine", m, "info", sys_img).stdout
        self.assertIn("Machine disk:   Disk 0 - 64M / Boot SSD (source only (system disk))", out)
        self.assertIn("System disk:    yes", out)
        self.assertTrue(json.loads(cli("--machine", m, "info", "--json", sys_img).stdout)["system_disk"])
        self.assertFalse(json.loads(cli("info", "--json", sys_img).stdout)["system_disk"])
        # Without the machine the same files are plain disk files; a file that is no machine disk
        # is one with the machine too.
        r = cli("clone", "--source", sys_img, "--target", os.path.join(self.dir, "usb.img"), "--yes",
                "--progress", "none", "--log-dir", logs)
        self.assertIn("Clone completed", r.stderr)
        r = cli("--machine", m, "clone", "--source", sys_img, "--target", os.path.join(self.dir, "free.img"),
                "--yes", "--progress", "none", "--log-dir", logs)
        self.assertIn("Clone completed", r.stderr)
        r = cli("--machine", m, "clone", "--source", sys_img, "--target", os.path.join(self.dir, "data.img"),
                "--yes", "--progress", "none", "--log-dir", logs)
        self.assertIn("Clone completed", r.stderr)
        # A bad machine file stops clone and info before anything is read.
        bad = self.machine("[Disk1]\nImage=data.img\nBus=Parallel\n")
        for args in (("info", sys_img), ("clone", "--source", sys_img, "--target", usb, "--yes")):
            with self.subTest(bad_machine=args[0]):
                r = cli("--machine", bad, *args, check=2)
                self.assertIn(bad + ":3: unknown bus Parallel", r.stderr)

    def test_machine_loop_device_target_follows_the_policy(self):
        self.image("sys.img", 64 << 20, fat=True)
        img = self.image("usbloop.img", 96 << 20)
        dev = self.loop(img)
        m = self.machine("[Disk0]\nDevice=%s\nBus=USB\nRemovable=1\nModel=Stick\n" % dev)
        sys_img = os.path.join(self.dir, "sys.img")
        # By its node and by the file behind it: the same disk, refused the same way.
        for target in (dev, img):
            with self.subTest(target=target):
                r = cli("--machine", m, "clone", "--source", sys_img, "--target", target, "--yes", check=2)
                self.assertIn("Disk 0 - 96M / Stick, refused: bus USB (removable)", r.stderr)
        # Without the machine the loop device is a good target.
        logs = os.path.join(self.dir, "logs")
        os.makedirs(logs)
        r = cli("clone", "--source", sys_img, "--target", dev, "--yes", "--progress", "none", "--log-dir", logs)
        self.assertIn("Clone completed", r.stderr)

    def loop(self, path):
        r = run(["losetup", "--show", "-f", path])
        if r.returncode != 0:
            self.skipTest("SKIPPED: no loop device (%s)" % r.stderr.strip())
        dev = r.stdout.strip()
        self.addCleanup(lambda: run(["losetup", "-d", dev]))
        return dev

    def test_loop_overlay_sizes_and_sg_io(self):
        img = self.image("loop.img", 48 << 20, fat=True)
        dev = self.loop(img)
        run(["partx", "-a", dev])
        m = self.machine("[Disk0]\nDevice=%s\nBus=SATA\nModel=Loop Disk\n" % dev)
        d = json.loads(cli("--machine", m, "list", "--json", "--verbose").stdout)["disks"][0]
        size = int(run(["blockdev", "--getsize64", dev]).stdout)
        ss = int(run(["blockdev", "--getss", dev]).stdout)
        self.assertEqual(size, d["size"])
        self.assertEqual(ss, d["log-sec"])
        self.assertEqual(size // ss, d["sectors"])
        # The loop driver refuses SG_IO: no ATA route, the model comes from the machine file.
        self.assertEqual("none", d["ata-route"])
        self.assertEqual("Loop Disk", d["model"])
        self.assertEqual(dev, d["path"])
        self.assertEqual([(2048, "FAT32")], [(c["start"], c["fs"]) for c in d["children"]])
        # Shared fields agree with lsblk on the real device.
        ls = json.loads(run(["lsblk", "-J", "-b", "-o", "NAME,SIZE,RM,LOG-SEC,ROTA", dev]).stdout)["blockdevices"][0]
        self.assertEqual(int(ls["size"]), d["size"])
        self.assertEqual(bool(ls["rm"]), d["rm"])
        self.assertEqual(int(ls["log-sec"]), d["log-sec"])
        self.assertEqual(os.path.basename(dev), ls["name"])

    def test_watch_follows_a_loop_attached_and_detached(self):
        img = self.image("watch.img", 16 << 20)
        probe = run(["losetup", "-f"])
        if probe.returncode != 0:
            self.skipTest("SKIPPED: no free loop device")
        dev = probe.stdout.strip()
        m = self.machine("[Machine]\nMonitor=kernel\n[Disk0]\nDevice=%s\nBus=SATA\nModel=Hot Disk\nSerial=HOT1\n" % dev)
        env = dict(os.environ)
        env.pop("KORVANTHEL_ROOT", None)
        p = subprocess.Popen([CLI, "--machine", m, "list", "--watch"], env=env, stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)
            r = run(["losetup", dev, img])
            if r.returncode != 0:
                self.skipTest("SKIPPED: cannot attach %s (%s)" % (dev, r.stderr.strip()))
            time.sleep(2.5)  # the event, ten ticks of countdown, the rescan and the callback
            run(["losetup", "-d", dev])
            time.sleep(2.5)
        finally:
            p.send_signal(signal.SIGTERM)
            out, _ = p.communicate(timeout=10)
            run(["losetup", "-d", dev])
        lines = out.splitlines()
        self.assertIn("watching (events: kernel)", lines[0])
        added = [l for l in lines if " added Disk 0 - 16M / Hot Disk (%s)" % dev in l]
        removed = [l for l in lines if " removed Disk 0 - 16M / Hot Disk (%s)" % dev in l]
        self.assertEqual(1, len(added), out)
        self.assertEqual(1, len(removed), out)
        self.assertLess(lines.index(added[0]), lines.index(removed[0]))
        self.assertRegex(added[0], r"^\d\d:\d\d:\d\d\.\d\d\d added")
        self.assertEqual(0, p.returncode)

    def test_real_sg_device_against_smartctl_and_sg_inq(self):
        dev = os.environ.get("KORV_SG_DEVICE")
        if not dev:
            self.skipTest("SKIPPED: set KORV_SG_DEVICE=/dev/sdX to compare a real SCSI/ATA disk")
        m = self.machine("[Disk0]\nDevice=%s\n" % dev) if dev.startswith("/dev/loop") else None
        args = (["--machine", m] if m else []) + ["list", "--all", "--verbose", "--json"]
        disks = [d for d in json.loads(cli(*args).stdout)["disks"] if d["path"] == dev]
        self.assertEqual(1, len(disks))
        d = disks[0]
        smart = json.loads(run(["smartctl", "-i", "-j", dev]).stdout)
        if "serial_number" in smart:
            self.assertEqual(smart["serial_number"].strip(), d["serial"].strip())
        if "firmware_version" in smart:
            self.assertEqual(smart["firmware_version"].strip(), d["firmware"].strip())
        self.assertEqual(smart["user_capacity"]["bytes"], d["size"])
        inq = run(["sg_inq", dev]).stdout
        self.assertTrue(any(d["model"].split()[0] in l for l in inq.splitlines()) if d["model"] else True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
