# NTFS integration tests: volumes made with mkntfs and filled through ntfs-3g, copied by the
# engine, then compared through ntfs-3g mounts and checked with ntfsfix.
add_executable(ntfsprobe ${CMAKE_CURRENT_LIST_DIR}/ntfsprobe.cpp)
target_link_libraries(ntfsprobe PRIVATE korv_devices korv_engine korv_platform)
