# SPDX-License-Identifier: GPL-3.0-or-later
# Target fan-out with GPT disks of different sizes.
korv_add_test(fanout_gpt_test fanout_gpt_test.cpp)
# An NTFS folder that fails after its children were copied is dropped with its whole subtree.
korv_add_test(ntfs_release_test ntfs_release_test.cpp)
target_link_libraries(ntfs_release_test PRIVATE korv_faultrig)
