#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The installer and the uninstaller end to end on a temporary root.

silent_roundtrip.py INSTALLER UNINSTALLER PROGRAM ICON

Installs with "/silent" under umask 000 and 077 with no display, checks the tree against a
manifest (type, mode, owner, content; the programs byte-equal to what the installer carries; the
registry file's typed values; desktop-file-validate; xmllint; nothing else), installs again
(same tree); "/Close" waits while an uninstaller holds its lock, asleep (its CPU time); the
installed uninstaller copies itself into the data folder and starts that copy; then everything is
removed through the installed uninstaller ("/silent"), whose working copy takes itself away, and
the tree is compared with the tree before the install.
Exit 77 (SKIPPED) when not run as root.
"""
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

INSTALLER, UNINSTALLER, PROGRAM, ICON = sys.argv[1:5]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(root):
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            host = os.path.join(dirpath, name)
            rel = host[len(root):]
            if rel == "/run" or rel.startswith("/run/") or rel == "/etc/os-release":
                continue
            st = os.lstat(host)
            kind = "d" if stat.S_ISDIR(st.st_mode) else "l" if stat.S_ISLNK(st.st_mode) else "f"
            content = read(host) if kind == "f" else os.readlink(host).encode() if kind == "l" else b""
            tree[rel] = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, content)
    return tree


def env_for(root):
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SUDO_USER", "PKEXEC_UID"):
        env.pop(k, None)
    env["KORVANTHEL_ROOT"] = root
    return env


def run(args, root, mask=0o022, timeout=120):
    return subprocess.run(args, env=env_for(root), capture_output=True, timeout=timeout,
                          preexec_fn=lambda: os.umask(mask))


def expected_registry():
    size = (os.path.getsize(PROGRAM) + os.path.getsize(UNINSTALLER)) // 1024
    return (
        "[HKEY_LOCAL_MACHINE\\Software\\NORV\\Korvanthel]\n"
        "Version=dword:00002717\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvanthel]\n"
        "DisplayName=sz:Korvanthel\n"
        "UninstallString=sz:/opt/Korvanthel/Uninstall\n"
        "DisplayIcon=sz:/opt/Korvanthel/Korvanthel\n"
        "Publisher=sz:NORV\n"
        "DisplayVersion=sz:1.00.07\n"
        "VersionMajor=dword:00000001\n"
        "VersionMinor=dword:00000000\n"
        "EstimatedSize=dword:%08x\n"
        "NoModify=dword:00000001\n"
        "NoRepair=dword:00000001\n" % size)


def manifest():
    prog, unin, icon = read(PROGRAM), read(UNINSTALLER), read(ICON)
    d = ("d", 0o755, 0, 0, b"")
    m = {
        "/etc": d, "/etc/NORV": d,
        "/etc/NORV/registry.ini": ("f", 0o600, 0, 0, None),
        "/opt": d, "/opt/Korvanthel": d,
        "/opt/Korvanthel/Korvanthel": ("f", 0o755, 0, 0, prog),
        "/opt/Korvanthel/Uninstall": ("f", 0o755, 0, 0, unin),
        "/opt/Korvanthel/Korvanthel.png": ("f", 0o644, 0, 0, icon),
        "/usr": d, "/usr/local": d, "/usr/local/share": d, "/usr/local/share/applications": d,
        "/usr/local/share/applications/Korvanthel-Korvanthel.desktop": ("f", 0o644, 0, 0, None),
        "/usr/local/share/applications/Korvanthel-Uninstall.desktop": ("f", 0o644, 0, 0, None),
        "/usr/share": d, "/usr/share/polkit-1": d, "/usr/share/polkit-1/actions": d,
        "/usr/share/polkit-1/actions/org.norv.korvanthel.policy": ("f", 0o644, 0, 0, None),
        "/usr/share/polkit-1/actions/org.norv.korvanthel.uninstall.policy": ("f", 0o644, 0, 0, None),
    }
    return m


def check_entry(root, rel, name, exec_path):
    text = read(root + rel).decode()
    check("Name=%s\n" % name in text, rel + " Name")
    check("Exec=%s\n" % exec_path in text, rel + " Exec")
    check("Icon=/opt/Korvanthel/Korvanthel.png\n" in text, rel + " Icon")
    check("Categories=System;\n" in text, rel + " Categories")
    if shutil.which("desktop-file-validate"):
        r = subprocess.run(["desktop-file-validate", root + rel], capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout == "" and r.stderr == "", rel + " validates: " + r.stdout + r.stderr)


def check_install(root, label):
    tree = snapshot(root)
    m = manifest()
    for rel, (kind, mode, uid, gid, content) in m.items():
        got = tree.get(rel)
        check(got is not None, "%s: %s exists" % (label, rel))
        if got is None:
            continue
        check(got[:4] == (kind, mode, uid, gid), "%s: %s is %s, expected %s" % (label, rel, got[:4], (kind, mode, uid, gid)))
        if content is not None:
            check(got[4] == content, "%s: content of %s" % (label, rel))
    for rel in tree:
        check(rel in m, "%s: unexpected %s" % (label, rel))
    check(read(root + "/etc/NORV/registry.ini").decode() == expected_registry(), label + ": registry values")
    check_entry(root, "/usr/local/share/applications/Korvanthel-Korvanthel.desktop", "Korvanthel", "/opt/Korvanthel/Korvanthel")
    check_entry(root, "/usr/local/share/applications/Korvanthel-Uninstall.desktop", "Uninstall Korvanthel", "/opt/Korvanthel/Uninstall")
    for pol, path in (("org.norv.korvanthel.policy", "/opt/Korvanthel/Korvanthel"),
                      ("org.norv.korvanthel.uninstall.policy", "/opt/Korvanthel/Uninstall")):
        host = root + "/usr/share/polkit-1/actions/" + pol
        if shutil.which("xmllint"):
            r = subprocess.run(["xmllint", "--noout", "--nonet", host], capture_output=True, text=True)
            check(r.returncode == 0, pol + " is well-formed XML: " + r.stderr)
        text = read(host).decode()
        check('exec.path">%s</annotate>' % path in text, pol + " exec.path")
        check('exec.allow_gui">true</annotate>' in text, pol + " allow_gui")
        check(text.count("auth_admin") == 3, pol + " auth_admin")
    return tree


def main():
    if os.geteuid() != 0:
        print("SKIPPED: the installer needs root")
        return 77
    for mask in (0o000, 0o077):
        root = tempfile.mkdtemp(prefix="korv_setup_it_")
        os.chmod(root, 0o755)
        try:
            os.makedirs(root + "/etc")
            shutil.copy("/etc/os-release", root + "/etc/os-release")
            before = snapshot(root)
            r = run([INSTALLER, "/silent"], root, mask)
            label = "umask %03o" % mask
            check(r.returncode == 0, label + ": install status %d" % r.returncode)
            check(r.stdout == b"" and r.stderr == b"", label + ": quiet: %r %r" % (r.stdout, r.stderr))
            first = check_install(root, label)
            r = run([INSTALLER, "/silent"], root, mask)
            check(r.returncode == 0, label + ": second install status")
            check(snapshot(root) == first, label + ": second install gives the same tree")

            # "/Close" with no uninstaller running ends at once.
            start = time.monotonic()
            r = run([UNINSTALLER, "/Close"], root, mask, timeout=20)
            check(r.returncode == 0 and time.monotonic() - start < 10, label + ": /Close ends")

            # While another uninstaller holds the lock, "/Close" waits, sleeping between its polls.
            lockdir = root + "/run/Korvanthel"
            os.makedirs(lockdir, 0o700, exist_ok=True)
            lock = os.open(lockdir + "/Uninstall.lock", os.O_RDWR | os.O_CREAT, 0o600)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                waiter = subprocess.Popen([UNINSTALLER, "/Close"], env=env_for(root),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1.5)
                check(waiter.poll() is None, label + ": /Close waits while an uninstaller runs")
                with open("/proc/%d/stat" % waiter.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
                # A spinning wait would use about the whole 1.5 s.
                check(cpu < 0.15, label + ": /Close used %.2f s of CPU in 1.5 s" % cpu)

                # The installed uninstaller copies itself into the data folder and starts the copy,
                # which finds the lock held and ends; the copy stays, byte-equal to the installed one.
                r = run([root + "/opt/Korvanthel/Uninstall", "/silent"], root, mask)
                check(r.returncode == 1, label + ": uninstall refused while another runs: %d" % r.returncode)
                copy = root + "/var/lib/NORV/Korvanthel/Uninstall"
                check(os.path.isfile(copy) and read(copy) == read(root + "/opt/Korvanthel/Uninstall"),
                      label + ": working copy in the data folder")
                check(os.path.isfile(root + "/opt/Korvanthel/Korvanthel"), label + ": nothing removed")
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
                os.close(lock)
            check(waiter.wait(timeout=10) == 0, label + ": /Close ends when the lock is free")

            # The installed uninstaller runs its copy; only the copy itself removes the working
            # copy (a run from /opt would leave it), so its absence shows where the run happened.
            r = run([root + "/opt/Korvanthel/Uninstall", "/silent"], root, mask)
            check(r.returncode == 0, label + ": uninstall status %d %r" % (r.returncode, r.stderr))
            check(r.stdout == b"" and r.stderr == b"", label + ": uninstall quiet")
            after = snapshot(root)
            # Left on purpose: the empty system folders the install made, the common data folder's
            # parent, and the registry file (now without the product's keys).
            leftovers = {"/opt", "/usr", "/usr/local", "/usr/local/share", "/usr/local/share/applications",
                         "/usr/share", "/usr/share/polkit-1", "/usr/share/polkit-1/actions",
                         "/etc/NORV", "/etc/NORV/registry.ini", "/var", "/var/lib", "/var/lib/NORV"}
            for rel in sorted(set(after) - set(before)):
                check(rel in leftovers, label + ": left after uninstall: " + rel)
            for rel in sorted(set(after) & leftovers):
                if after[rel][0] == "d":
                    check(rel == "/etc/NORV" or rel == "/var/lib/NORV" or
                          not [p for p in after if p.startswith(rel + "/") and p not in leftovers],
                          label + ": " + rel + " holds only listed paths")
            check(b"Korvanthel" not in after.get("/etc/NORV/registry.ini", ("f", 0, 0, 0, b""))[4],
                  label + ": no product key left")
            check("/var/lib/NORV/Korvanthel" not in after, label + ": working copy and data folder removed")
            for rel in before:
                check(after.get(rel) == before[rel], label + ": unchanged " + rel)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
