target_sources(korv_engine PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ntfs/ntfsvolumereader.cpp)
