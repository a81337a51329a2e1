# SPDX-License-Identifier: GPL-3.0-or-later
target_sources(korv_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/atomicfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpuid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datafolder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inifile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/languagecodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netadapters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/osinfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/privileges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ramcacheskip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registryfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settingsfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smbios.cpp
)
