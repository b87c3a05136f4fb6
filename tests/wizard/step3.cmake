# Step 3, the card check against the real engine, the PC/SC sandbox and the
# update server simulator.
nv_add_test(wizard_step3_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_step_checkcard.cpp
  LIBS wizard wizard_test_support e2e_session
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
