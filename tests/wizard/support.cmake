# The user of a whole run of the step loop. Only headers of the wizard: the
# demo's copy is loaded into the program itself.
add_library(wizard_step_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/StepDriver.cpp)
target_include_directories(wizard_step_driver PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  $<TARGET_PROPERTY:wizard,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(wizard_step_driver PUBLIC Qt6::Widgets)

# The wizard tests' shared support and test main (offscreen QApplication,
# recorded message boxes, the source tree's language files).
add_library(wizard_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/WizardTestSupport.cpp)
target_include_directories(wizard_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wizard_test_support PUBLIC wizard wizard_step_driver nvtest_support Qt6::Test
  GTest::gtest)
target_compile_definitions(wizard_test_support PRIVATE
  NV_SOURCE_LANG_DIR="${PROJECT_SOURCE_DIR}/lang")
