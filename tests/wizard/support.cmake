# The wizard tests' shared support and test main (offscreen QApplication,
# recorded message boxes, the source tree's language files).
add_library(wizard_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/WizardTestSupport.cpp)
target_include_directories(wizard_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wizard_test_support PUBLIC wizard nvtest_support Qt6::Test GTest::gtest)
target_compile_definitions(wizard_test_support PRIVATE
  NV_SOURCE_LANG_DIR="${PROJECT_SOURCE_DIR}/lang")
