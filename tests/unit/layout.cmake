korv_add_test(layout_test layout_test.cpp)
