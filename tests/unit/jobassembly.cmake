# SPDX-License-Identifier: GPL-3.0-or-later
# Clone jobs assembled as the command line does: GPT sources, details images, image-only targets.
korv_add_test(jobassembly_test jobassembly_test.cpp)
target_link_libraries(jobassembly_test PRIVATE korv_faultrig)
