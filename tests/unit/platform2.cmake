# SPDX-License-Identifier: GPL-3.0-or-later
# Machine services of the platform library: INI files, settings and data folder, registry file,
# OS facts, privileges, resources, SMBIOS, CPUID, network adapters, RAM-cache requests.
korv_add_test(platform_services_test
  platform2/temproot.cpp
  platform2/inifile_test.cpp
  platform2/datafolder_test.cpp
  platform2/registryfile_test.cpp
  platform2/osinfo_test.cpp
  platform2/privileges_test.cpp
  platform2/ramcacheskip_test.cpp
  platform2/languagecodes_test.cpp
  platform2/resources_test.cpp
  platform2/smbios_test.cpp
  platform2/machinefacts_test.cpp
)
target_compile_definitions(platform_services_test PRIVATE
  KORV_PLATFORM_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/platform2")
korv_embed_resources(platform_services_test TestResources
  7=platform2/resources/one.txt
  21000=platform2/resources/two.bin
  3=platform2/resources/empty.bin)
