# SPDX-License-Identifier: GPL-3.0-or-later
# The device layer: enumeration rules, policy, change queue, pass-through, simulated machine.
korv_add_test(devices_passthrough_test devices_passthrough_test.cpp)
korv_add_test(devices_lists_test devices_lists_test.cpp)
