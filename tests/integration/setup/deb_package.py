#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian package made by setup/packaging/makedeb.sh.

deb_package.py INSTALLER MAKEDEB

Builds the package, then checks: `dpkg-deb -c` lists exactly the installer's staging tree (type,
mode, owner) plus the package's own copyright, changelog and lintian overrides; lintian reports no
error or warning (the intended ones are overridden); the preinst refuses while the installer's
uninstall key exists and the postrm purge removes only the settings file and empty folders (both
run on a temporary root); the installer refuses a silent install while the package is installed
(temporary root with a status file); and dpkg -i followed by dpkg -P on this machine leaves the
watched folders as they were. Exit 77 (SKIPPED) when not root or without dpkg-deb; the dpkg -i part
alone is skipped, with its reason, when this machine already holds the product or dpkg is busy.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

INSTALLER, MAKEDEB = sys.argv[1:3]
PKG = "korvanthel"
UNINSTALL_KEY = "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvanthel]"
# Files the package adds to the staging tree.
PACKAGING = {
    "/usr/share/doc": "d", "/usr/share/doc/korvanthel": "d",
    "/usr/share/doc/korvanthel/copyright": "f", "/usr/share/doc/korvanthel/changelog.gz": "f",
    "/usr/share/lintian": "d", "/usr/share/lintian/overrides": "d",
    "/usr/share/lintian/overrides/korvanthel": "f",
}
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, env=None, **kw):
    return subprocess.run(args, capture_output=True, text=True, env=env, **kw)


def env_with_root(root):
    env = dict(os.environ)
    env["KORVANTHEL_ROOT"] = root
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(k, None)
    return env


def stage_tree(tmp):
    root = os.path.join(tmp, "stage")
    os.mkdir(root, 0o755)
    r = run([INSTALLER, "/stage", root])
    check(r.returncode == 0, "/stage status %d %s" % (r.returncode, r.stderr))
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            host = os.path.join(dirpath, name)
            st = os.lstat(host)
            kind = "d" if stat.S_ISDIR(st.st_mode) else "l" if stat.S_ISLNK(st.st_mode) else "f"
            tree[host[len(root):]] = (kind, stat.S_IMODE(st.st_mode))
    return tree


def deb_listing(deb):
    """Path -> (type, mode, owner) from dpkg-deb -c."""
    r = run(["dpkg-deb", "-c", deb])
    check(r.returncode == 0, "dpkg-deb -c: " + r.stderr)
    out = {}
    for line in r.stdout.splitlines():
        fields = line.split(None, 5)
        perms, owner, name = fields[0], fields[1], fields[5]
        path = name[1:].rstrip("/")
        if not path:
            continue
        mode = 0
        for i, ch in enumerate(perms[1:]):
            if ch != "-":
                mode |= 1 << (8 - i)
        out[path] = ({"d": "d", "-": "f", "l": "l"}[perms[0]], mode, owner)
    return out


def check_contents(deb, tmp):
    staged = stage_tree(tmp)
    listed = deb_listing(deb)
    expected = {p: (k, m, "root/root") for p, (k, m) in staged.items()}
    for p, k in PACKAGING.items():
        expected[p] = (k, 0o755 if k == "d" else 0o644, "root/root")
    for p in sorted(set(expected) | set(listed)):
        check(listed.get(p) == expected.get(p), "package entry %s: %s, staged %s" % (p, listed.get(p), expected.get(p)))
    check("/etc/NORV/registry.ini" not in listed and "/opt/Korvanthel/Uninstall" not in listed,
          "no registry file or uninstaller in the package")
    r = run(["dpkg-deb", "-f", deb, "Depends"])
    for dep in ("libqt6widgets6", "libudev1", "liblzo2-2", "qt6-qpa-plugins", "pkexec"):
        check(dep in r.stdout, "Depends names " + dep + ": " + r.stdout.strip())


def check_lintian(deb):
    if not shutil.which("lintian"):
        print("SKIPPED (lintian part): lintian is not installed")
        return
    r = run(["lintian", "--fail-on", "error,warning", "--show-overrides", deb], cwd="/tmp")
    shown = [l for l in r.stdout.splitlines() if l[:2] in ("E:", "W:")]
    # With --show-overrides lintian's status counts the overridden tags too (2); its own failure is 1.
    check(r.returncode in (0, 2) and not shown, "lintian: %d %s" % (r.returncode, r.stdout))
    check("O: korvanthel: dir-or-file-in-opt" in r.stdout, "lintian uses the overrides: " + r.stdout)


def check_scripts(deb, tmp):
    control = os.path.join(tmp, "control")
    run(["dpkg-deb", "-e", deb, control])
    preinst, postrm = os.path.join(control, "preinst"), os.path.join(control, "postrm")
    root = os.path.join(tmp, "scriptroot")
    os.makedirs(root + "/etc/NORV")
    registry = root + "/etc/NORV/registry.ini"
    other = "[HKEY_LOCAL_MACHINE\\Software\\NORV\\Korvanthel]\nVersion=dword:00002717\n"
    cases = [  # registry text (None: no file), preinst argument, expected status
        (None, "install", 0),
        (other, "install", 0),
        (other + UNINSTALL_KEY + "\nDisplayName=sz:Korvanthel\n", "install", 1),
        (UNINSTALL_KEY + "\n", "upgrade", 1),
        (UNINSTALL_KEY + "Other]\n", "install", 0),
    ]
    for text, arg, status in cases:
        if text is None:
            if os.path.exists(registry):
                os.remove(registry)
        else:
            with open(registry, "w") as f:
                f.write(text)
        r = run([preinst, arg], env=env_with_root(root))
        check(r.returncode == status, "preinst %s with %r: status %d" % (arg, text, r.returncode))
        if status:
            check("/opt/Korvanthel/Uninstall" in r.stderr, "preinst says how to remove the installer's copy")
    # Purge: the settings file and the empty folders go; a file of someone else keeps its folder.
    data = root + "/var/lib/NORV"
    os.makedirs(data + "/Korvanthel")
    os.makedirs(data + "/Other")
    open(data + "/Korvanthel/Korvanthel.ini", "w").close()
    r = run([postrm, "remove"], env=env_with_root(root))
    check(r.returncode == 0 and os.path.exists(data + "/Korvanthel/Korvanthel.ini"), "postrm remove keeps the settings")
    r = run([postrm, "purge"], env=env_with_root(root))
    check(r.returncode == 0 and not os.path.exists(data + "/Korvanthel") and os.path.isdir(data + "/Other"),
          "postrm purge removes the settings and the empty data folder only")
    shutil.rmtree(data + "/Other")
    r = run([postrm, "purge"], env=env_with_root(root))
    check(r.returncode == 0 and not os.path.exists(data), "postrm purge on an empty tree")


def check_installer_refuses(tmp):
    root = os.path.join(tmp, "refuseroot")
    os.makedirs(root + "/var/lib/dpkg", 0o755)
    os.makedirs(root + "/etc")
    shutil.copy("/etc/os-release", root + "/etc/os-release")
    with open(root + "/var/lib/dpkg/status", "w") as f:
        f.write("Package: korvanthel\nStatus: install ok installed\nVersion: 1.0.7\n\n")
    r = run([INSTALLER, "/silent"], env=env_with_root(root), timeout=60)
    check(r.returncode == 3 and r.stdout == "" and r.stderr == "", "silent install refuses: %d %r" % (r.returncode, r.stderr))
    check(not os.path.exists(root + "/opt") and not os.path.exists(root + "/etc/NORV"), "nothing installed beside the package")


WATCHED = ["/opt", "/usr/share/applications", "/usr/share/polkit-1/actions", "/usr/share/doc/korvanthel",
           "/usr/share/lintian/overrides", "/var/lib/NORV", "/etc/NORV"]


def machine_snapshot():
    tree = {}
    for top in WATCHED:
        if not os.path.lexists(top):
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            for name in [""] + dirnames + filenames:
                host = os.path.join(dirpath, name) if name else dirpath
                # The menu cache the desktop-file trigger rewrites.
                if host == "/usr/share/applications/mimeinfo.cache":
                    continue
                st = os.lstat(host)
                tree[host] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_size)
    for name in os.listdir("/var/lib/dpkg/info"):
        if name.startswith(PKG + ".") or name.startswith(PKG + ":"):
            tree["/var/lib/dpkg/info/" + name] = ()
    return tree


def package_state():
    r = run(["dpkg-query", "-W", "-f=${db:Status-Status}", PKG])
    return r.stdout.strip() if r.returncode == 0 else "not-installed"


def unmet_depends(deb):
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    unmet = []
    for clause in depends.split(","):
        names = [alt.split()[0].split(":")[0] for alt in clause.split("|") if alt.strip()]
        if not any(package_state_of(n) == "installed" for n in names):
            unmet.append(clause.strip())
    return unmet


def package_state_of(name):
    r = run(["dpkg-query", "-W", "-f=${db:Status-Status}", name])
    return r.stdout.strip() if r.returncode == 0 else ""


def dpkg_blocker():
    if not shutil.which("dpkg") or not shutil.which("dpkg-query"):
        return "dpkg is not installed"
    if package_state() != "not-installed":
        return "the package korvanthel is already on this machine"
    if os.path.lexists("/opt/Korvanthel"):
        return "/opt/Korvanthel already exists here"
    try:
        with open("/etc/NORV/registry.ini") as f:
            if UNINSTALL_KEY in f.read().splitlines():
                return "the installer's copy of Korvanthel is installed here"
    except OSError:
        pass
    return None


def check_dpkg_roundtrip(deb):
    reason = dpkg_blocker()
    if reason:
        print("SKIPPED (dpkg -i / dpkg -P part):", reason)
        return
    # A data folder and settings file of the cloning program already on this machine are what the
    # purge removes; they are put back afterwards.
    data = "/var/lib/NORV/Korvanthel"
    settings = data + "/Korvanthel.ini"
    kept_data = os.stat(data) if os.path.isdir(data) and not os.path.islink(data) else None
    kept_settings = None
    if os.path.isfile(settings) and not os.path.islink(settings):
        with open(settings, "rb") as f:
            kept_settings = (f.read(), os.stat(settings))
    before = machine_snapshot()
    args = ["dpkg", "-i"]
    unmet = unmet_depends(deb)
    if unmet:
        # Only the missing ones are forced; the install and purge steps are what is tested here.
        print("NOTE: forcing dependencies not installed on this machine:", "; ".join(unmet))
        args.append("--force-depends")
    try:
        r = run(args + [deb], timeout=120)
        if "dpkg frontend lock" in r.stderr or "dpkg status database is locked" in r.stderr:
            print("SKIPPED (dpkg -i / dpkg -P part): dpkg is busy:", r.stderr.strip())
            return
        check(r.returncode == 0, "dpkg -i: %d %s" % (r.returncode, r.stderr))
        check(package_state() == "installed", "installed state: " + package_state())
        listed = run(["dpkg", "-L", PKG]).stdout.split()
        for path in ("/opt/Korvanthel/Korvanthel", "/usr/share/applications/Korvanthel-Korvanthel.desktop",
                     "/usr/share/polkit-1/actions/org.norv.korvanthel.policy"):
            check(path in listed and os.path.isfile(path), "installed " + path)
        # The cloning program's settings, as a run of it leaves them.
        os.makedirs("/var/lib/NORV/Korvanthel", 0o755, exist_ok=True)
        with open("/var/lib/NORV/Korvanthel/Korvanthel.ini", "w") as f:
            f.write("[Display]\nLang=ENG\n")
        r = run(["dpkg", "-P", PKG], timeout=120)
        check(r.returncode == 0, "dpkg -P: %d %s" % (r.returncode, r.stderr))
        check(package_state() == "not-installed", "purged state: " + package_state())
        check(not os.path.exists(settings), "purge removes the settings file")
        if kept_data is not None:
            os.makedirs(data, exist_ok=True)
            os.chmod(data, stat.S_IMODE(kept_data.st_mode))
            os.chown(data, kept_data.st_uid, kept_data.st_gid)
        if kept_settings is not None:
            with open(settings, "wb") as f:
                f.write(kept_settings[0])
            os.chmod(settings, stat.S_IMODE(kept_settings[1].st_mode))
            os.chown(settings, kept_settings[1].st_uid, kept_settings[1].st_gid)
        after = machine_snapshot()
        for path in sorted(set(before) | set(after)):
            check(before.get(path) == after.get(path), "after purge %s: %s, before %s" % (path, after.get(path), before.get(path)))
    finally:
        if package_state() != "not-installed":
            run(["dpkg", "-P", "--force-depends", PKG], timeout=120)
            print("restored: purged the package after a failure")


def main():
    if os.geteuid() != 0:
        print("SKIPPED: building and installing the package needs root")
        return 77
    if not shutil.which("dpkg-deb"):
        print("SKIPPED: dpkg-deb is not installed")
        return 77
    tmp = tempfile.mkdtemp(prefix="korv_deb_it_")
    try:
        r = run(["sh", MAKEDEB, INSTALLER, tmp + "/out"], timeout=300)
        check(r.returncode == 0, "makedeb: %d %s" % (r.returncode, r.stderr))
        if r.returncode != 0:
            return 1
        deb = r.stdout.strip().splitlines()[-1]
        check_contents(deb, tmp)
        check_scripts(deb, tmp)
        check_installer_refuses(tmp)
        check_lintian(deb)
        check_dpkg_roundtrip(deb)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
