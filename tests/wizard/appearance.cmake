# What a person sees of the real windows: fonts and their metrics, disabled
# controls, the drop-down lists, the captions above the edits, the window
# system's title, the error box, right-to-left texts and the details boxes.
nv_add_test(wizard_appearance_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppearanceTest.cpp
  LIBS wizard wizard_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
