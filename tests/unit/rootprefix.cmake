# SPDX-License-Identifier: GPL-3.0-or-later
korv_add_test(rootprefix_test rootprefix_test.cpp)
