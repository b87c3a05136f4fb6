# The program's own start-up, run by the program's main block as the
# program runs it.
nv_add_test(test_program_startup LABELS wizard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp
  LIBS wizard engine_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
