# How the registry layer replaces a key's file. The test stands in for the
# system's fsync and rename, so it has a program of its own.
nv_add_test(wizard_registry_replace_test LABELS wizard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RegistryReplaceTest.cpp
  LIBS wizard engine_test_support ${CMAKE_DL_LIBS})
