# SPDX-License-Identifier: GPL-3.0-or-later
# One disk reached through loop devices and their backing files; partition targets; image targets
# that cannot be written. Real loop devices (losetup, partx -a) and ntfs-3g mounts; needs root.
korv_add_itest(itest_loop_identity loop/test_loopidentity.py)
