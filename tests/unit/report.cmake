# SPDX-License-Identifier: GPL-3.0-or-later
# The system report DeviceInfo.txt: golden text on a generated machine, the file's form, and the
# failure lines of absent sources.
korv_add_test(report_test report_test.cpp)
target_link_libraries(report_test PRIVATE korv_report)
target_compile_definitions(report_test PRIVATE KORV_REPORT_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/report/deviceinfo.golden")
