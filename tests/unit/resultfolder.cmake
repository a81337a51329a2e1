# SPDX-License-Identifier: GPL-3.0-or-later
# The result folder, the log and the details image written as root into the invoking user's
# folder (planted links refused); the sleep inhibitor of a clone run.
korv_add_test(resultfolder_test resultfolder_test.cpp)
target_link_libraries(resultfolder_test PRIVATE korv_faultrig)

korv_add_test(sleepinhibit_test sleepinhibit_test.cpp)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(sleepinhibit_test PRIVATE korv_cli PkgConfig::LIBSYSTEMD)

# JSON string literals of the command line.
korv_add_test(cli_json_test cli_json_test.cpp)
target_link_libraries(cli_json_test PRIVATE korv_cli)
