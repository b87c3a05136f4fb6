# The shared window behaviour and the step loop, over test windows.
foreach(t Forms StepLoop)
  nv_add_test(test_wizard_${t} LABELS wizard OWN_MAIN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}Test.cpp
    LIBS wizard_test_support
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endforeach()

# The main block with the real step windows.
nv_add_test(test_wizard_MainBlock LABELS wizard OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainBlockTest.cpp
  LIBS wizard_test_support
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The update scripts reach the card through the program's exported exchange.
add_test(NAME nvupdater_exports_card_exchange
  COMMAND sh -c "nm -D --defined-only \"$1\" | grep -qw TKtCardAPICard_SendCustomAPDU"
          sh $<TARGET_FILE:NVUpdater>)
set_tests_properties(nvupdater_exports_card_exchange PROPERTIES LABELS wizard)
