# SPDX-License-Identifier: GPL-3.0-or-later
# Tests of the installer and the uninstaller (setup/): the install and uninstall steps on a
# temporary root, with a small payload of their own in place of the two programs.
if(TARGET korv_setupcore)
  add_executable(setup_process_test setup_process_test.cpp)
  target_link_libraries(setup_process_test PRIVATE korv_setupcore GTest::gtest_main)
  target_compile_definitions(setup_process_test PRIVATE
    SETUP_TEST_UNINSTALLER="${CMAKE_SOURCE_DIR}/LICENSE"
    SETUP_TEST_PROGRAM="${CMAKE_SOURCE_DIR}/setup/placeholder/korvanthel-placeholder"
    SETUP_TEST_ICON="${CMAKE_SOURCE_DIR}/resources/pictures/21201.png")
  korv_embed_resources(setup_process_test setup_test_payload
    21400=${CMAKE_SOURCE_DIR}/LICENSE
    21401=${CMAKE_SOURCE_DIR}/setup/placeholder/korvanthel-placeholder
    21405=${CMAKE_SOURCE_DIR}/resources/pictures/21201.png)
  gtest_discover_tests(setup_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endif()

# The installer and uninstaller programs end to end: silent install under umask 000 and 077 with
# no display, manifest, second install, uninstall through the installed uninstaller.
if(TARGET korvanthel-install)
  add_test(NAME setup_silent_roundtrip
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/setup/silent_roundtrip.py
                   $<TARGET_FILE:korvanthel-install> $<TARGET_FILE:korvanthel-uninstall> ${KORV_SETUP_PROGRAM}
                   ${CMAKE_SOURCE_DIR}/resources/pictures/21201@2x.png)
  set_tests_properties(setup_silent_roundtrip PROPERTIES LABELS integration TIMEOUT 300 SKIP_RETURN_CODE 77)
  # The Debian package: contents against the staging tree, lintian, its maintainer scripts, and
  # dpkg -i / dpkg -P on this machine (RUN_SERIAL: dpkg holds one lock for the whole machine).
  add_test(NAME setup_deb_package
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/setup/deb_package.py
                   $<TARGET_FILE:korvanthel-install> ${CMAKE_SOURCE_DIR}/setup/packaging/makedeb.sh)
  set_tests_properties(setup_deb_package PROPERTIES LABELS integration TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
endif()

# The wizards on the offscreen platform.
if(TARGET korv_setupwindow)
  add_executable(setup_wizard_test setup_wizard_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ui_test_main.cpp)
  target_link_libraries(setup_wizard_test PRIVATE korv_setupwindow GTest::gtest)
  # The English licence, and a licence of its own for CHT (the fallback test tells them apart).
  korv_embed_resources(setup_wizard_test setup_wizard_licences
    21100=${CMAKE_SOURCE_DIR}/LICENSE
    21101=${CMAKE_CURRENT_SOURCE_DIR}/setup_licence_fixture.txt)
  target_compile_definitions(setup_wizard_test PRIVATE
    SETUP_TEST_LICENCE="${CMAKE_SOURCE_DIR}/LICENSE"
    SETUP_TEST_LICENCE_CHT="${CMAKE_CURRENT_SOURCE_DIR}/setup_licence_fixture.txt")
  gtest_discover_tests(setup_wizard_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()
