# SPDX-License-Identifier: GPL-3.0-or-later
# Command-line clones through the snapshot server: loop disks, unmounted and with a FUSE mount.
korv_add_itest(itest_snapshot_cli snapshot/test_cli_snapshot.py)
