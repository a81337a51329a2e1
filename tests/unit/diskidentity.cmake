# SPDX-License-Identifier: GPL-3.0-or-later
# Disk identity chains (loops, partitions, dm/md) and the in-use rules on a generated machine tree.
korv_add_test(diskidentity_test diskidentity_test.cpp)
