# SPDX-License-Identifier: GPL-3.0-or-later
korv_add_test(layout_test layout_test.cpp)
