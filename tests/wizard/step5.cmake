# The wizard's artwork and step 5 (update).
nv_add_test(wizard_artwork_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ArtworkTest.cpp
  LIBS wizard
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

nv_add_test(wizard_step5_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Step5Test.cpp
  LIBS wizard_test_support e2e_session
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
velk_use_simulator(wizard_step5_test)
