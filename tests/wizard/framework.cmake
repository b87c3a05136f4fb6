# The shared window behaviour and the step loop, over test windows.
foreach(t Forms StepLoop)
  nv_add_test(test_wizard_${t} LABELS wizard OWN_MAIN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}Test.cpp
    LIBS wizard_test_support
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endforeach()
