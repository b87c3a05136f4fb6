# Steps 3, 4 and 5 as made: places, fonts, colours and what the translator
# collects of them.
nv_add_test(wizard_steps345_layout_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Steps345Test.cpp
  LIBS wizard_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
