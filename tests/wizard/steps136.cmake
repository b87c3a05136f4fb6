# Steps 1, 2 and 6 (language choice, card instructions, finish) and step 3,
# the card check against the real engine, the PC/SC sandbox and the update
# server simulator.
set(nv_steps136_dir ${CMAKE_CURRENT_LIST_DIR})

nv_add_test(wizard_steps126_test LABELS wizard OWN_MAIN
  SOURCES ${nv_steps136_dir}/test_step_selectlang.cpp
          ${nv_steps136_dir}/test_step_connectcard.cpp
          ${nv_steps136_dir}/test_step_finish.cpp
  LIBS wizard wizard_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

nv_add_test(wizard_step3_test LABELS wizard OWN_MAIN
  SOURCES ${nv_steps136_dir}/test_step_checkcard.cpp
  LIBS wizard wizard_test_support e2e_session
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
