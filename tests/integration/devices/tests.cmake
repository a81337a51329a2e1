# SPDX-License-Identifier: GPL-3.0-or-later
# Device layer: generated sysfs trees (checked against lsblk), the simulated machine, real loops.
foreach(test enumeration machine)
  add_test(NAME devices_${test} COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/test_${test}.py)
  set_tests_properties(devices_${test} PROPERTIES
    ENVIRONMENT "KORV_CLI=$<TARGET_FILE:korvanthel-cli>;KORV_TMP=${CMAKE_BINARY_DIR}/itest"
    LABELS integration TIMEOUT 300)
endforeach()
