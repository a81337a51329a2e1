# SPDX-License-Identifier: GPL-3.0-or-later
target_sources(korv_engine PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/bootfixups.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsboot.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/clntfsdrivefoldersclone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsfilerecords.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsindex.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfslogfile.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsrecord.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsruns.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsvolumereader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/windowshive.cpp
)
