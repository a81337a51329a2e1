# SPDX-License-Identifier: GPL-3.0-or-later
# verify, image check, ls and extract on real volumes made by the oracle tools.
korv_add_itest(itest_verify verify/test_verify.py)
korv_add_itest(itest_verify_image_check verify/test_image_check.py)
korv_add_itest(itest_verify_browse verify/test_browse.py)
add_test(NAME itest_verify_ntfs_fixture COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_ntfs_fixture.sh)
set_tests_properties(itest_verify_ntfs_fixture PROPERTIES
  ENVIRONMENT "${KORV_ITEST_ENV}" LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77
  RESOURCE_LOCK korv_ntfs_fixture)
