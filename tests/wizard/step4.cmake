# Step 4, the device connection, and the registry layer it keeps its
# settings in. The window's tests run against the Velk device simulator
# (loaded in place of VelkLib) and the update server simulator.

nv_add_test(wizard_registry_test LABELS wizard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RegistryTest.cpp
  LIBS wizard engine_test_support)

nv_add_test(wizard_step4_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Step4Test.cpp
  LIBS wizard_test_support engine_test_support updateserver_sim
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
velk_use_simulator(wizard_step4_test SPY)
