# SPDX-License-Identifier: GPL-3.0-or-later
korv_add_test(image_test image_test.cpp)
