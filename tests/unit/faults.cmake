# SPDX-License-Identifier: GPL-3.0-or-later
# Faults met while a run's selection is built: boot-sector reads, damaged partition tables, the
# log lines logged before the run's log exists, error-code mapping.
korv_add_test(selection_faults_test selection_faults_test.cpp)
target_link_libraries(selection_faults_test PRIVATE korv_faultrig)
