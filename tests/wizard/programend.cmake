# The program's end with a card still held, against the PC/SC sandbox and
# the update server simulator; alone in its program, whose exit it checks.
nv_add_test(wizard_program_end_test LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramEndTest.cpp
  LIBS wizard_test_support e2e_session
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
