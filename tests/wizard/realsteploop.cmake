# The step loop over the program's own windows, against the PC/SC sandbox,
# the update server simulator and the Velk device simulator.
nv_add_test(wizard_real_steploop_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RealStepLoopTest.cpp
  LIBS wizard_test_support e2e_session
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
velk_use_simulator(wizard_real_steploop_test)
