korv_add_test(fat_test
  fat_geometry_test.cpp
  fat_testvolume.cpp
)
