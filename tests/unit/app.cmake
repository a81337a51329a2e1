# SPDX-License-Identifier: GPL-3.0-or-later
# The cloning program (app/): the selection without windows, and the windows offscreen.
if(TARGET korv_appcore)
  korv_add_test(app_selection_test app_selection_test.cpp)
  target_link_libraries(app_selection_test PRIVATE korv_appcore)
endif()
if(TARGET korv_app)
  korv_add_ui_test(app_window_test app_window_test.cpp)
  target_link_libraries(app_window_test PRIVATE korv_app)
  # The file filter on FAT and NTFS volumes built in memory.
  korv_add_ui_test(app_filter_test app_filter_test.cpp fat_testvolume.cpp ntfs_testvolume.cpp)
  target_link_libraries(app_filter_test PRIVATE korv_app korv_testsupport)
endif()
if(TARGET korv_app)
  korv_add_ui_test(app_run_test app_run_test.cpp)
  target_link_libraries(app_run_test PRIVATE korv_app korv_testsupport)
endif()
