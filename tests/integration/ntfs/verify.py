#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Compares two mounted NTFS trees (ntfs-3g, streams as user.* attributes).

verify.py SOURCE TARGET [--left-out FILE] [--modified PATH]...
Every entry of SOURCE, less the paths listed in FILE (and everything below them), must exist in
TARGET with the same kind, size, content, streams, object id and symbolic link target, TARGET
must hold nothing else, and files must be grouped into the same hard links. The content of a
--modified file (one the copy rewrites, checked elsewhere) is not compared. Prints the
differences and exits 1 when there are any.
"""
import hashlib
import os
import sys


def digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()


def xattrs(path):
    out = {}
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return out
    for n in names:
        if n.startswith('user.'):
            out[n] = hashlib.sha256(os.getxattr(path, n, follow_symlinks=False)).hexdigest()
    try:
        out['object id'] = os.getxattr(path, 'system.ntfs_object_id', follow_symlinks=False)[:16].hex()
    except OSError:
        pass
    return out


def manifest(root, left_out):
    entries, inodes = {}, {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        rel_folder = '' if rel_folder == '.' else rel_folder
        for name in sorted(dirs + files):
            rel = '/' + os.path.join(rel_folder, name)
            if any(rel == p or rel.startswith(p + '/') for p in left_out):
                if name in dirs:
                    dirs.remove(name)
                continue
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if os.path.islink(path):
                entries[rel] = ('link', os.readlink(path), xattrs(path))
            elif os.path.isdir(path):
                entries[rel] = ('dir', xattrs(path))
            else:
                entries[rel] = ('file', st.st_size, digest(path), xattrs(path))
                if st.st_nlink > 1:
                    inodes.setdefault(st.st_ino, set()).add(rel)
    groups = sorted(sorted(g) for g in inodes.values())
    return entries, groups


def main():
    source, target = sys.argv[1], sys.argv[2]
    left_out = []
    if '--left-out' in sys.argv:
        with open(sys.argv[sys.argv.index('--left-out') + 1], encoding='utf-8') as f:
            left_out = [line.strip() for line in f if line.strip()]
    modified = [sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == '--modified']
    src, src_groups = manifest(source, left_out)
    dst, dst_groups = manifest(target, [])
    for rel in modified:
        for m in (src, dst):
            if rel in m and m[rel][0] == 'file':
                m[rel] = ('file', 'rewritten by the copy', m[rel][3])
    problems = []
    for rel in sorted(set(src) | set(dst)):
        if rel not in dst:
            problems.append('missing on the target: ' + rel)
        elif rel not in src:
            problems.append('not expected on the target: ' + rel)
        elif src[rel] != dst[rel]:
            problems.append('differs: %s\n  source %r\n  target %r' % (rel, src[rel], dst[rel]))
    if src_groups != dst_groups:
        problems.append('hard link groups differ:\n  source %r\n  target %r' % (src_groups, dst_groups))
    for p in problems[:50]:
        print(p)
    print('%d entries compared, %d hard link groups, %d problems' % (len(src), len(src_groups), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
