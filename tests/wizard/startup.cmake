# The program's own start-up: its main, built here under another name and
# run as the program runs it.
nv_add_test(test_program_startup LABELS wizard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp ${PROJECT_SOURCE_DIR}/wizard/NVUpdater.cpp
  LIBS wizard engine_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
set_source_files_properties(${PROJECT_SOURCE_DIR}/wizard/NVUpdater.cpp PROPERTIES
  COMPILE_DEFINITIONS main=NVUpdaterMain)
