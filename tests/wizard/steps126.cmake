# Steps 1, 2 and 6: language choice, card instructions, finish.
nv_add_test(wizard_steps126_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_step_selectlang.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_step_connectcard.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_step_finish.cpp
  LIBS wizard wizard_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
