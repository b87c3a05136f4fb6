# The program's end with a card still held and on an end signal, against the
# PC/SC sandbox and the update server simulator, run by the program's main.
nv_add_test(wizard_program_end_test LABELS wizard
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramEndTest.cpp
  LIBS wizard wizard_step_driver e2e_session
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
