# SPDX-License-Identifier: GPL-3.0-or-later
target_sources(korv_engine PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/clcustomfatdrivefoldersclone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/clfat12drivefoldersclone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/clfat16drivefoldersclone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/clfat32drivefoldersclone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/fatdirectory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/fatgeometry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/fattable.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fat/fatvolumereader.cpp
)
