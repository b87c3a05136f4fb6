# Test executables that drive the engine against the Velk device simulator.
#
# The engine links VelkLib; the simulator build (target VelkLibSim) carries
# the same soname in a folder of its own. A test loads it in the product's
# place because its run path names the simulator's folder first (so the
# executable picks it also when started by hand), and ctest sets
# LD_LIBRARY_PATH to that folder as well. The tests check at run time which
# library was loaded. velk_test_support is in this folder's CMakeLists.txt.

# velk_use_simulator(<test target> [SPY])
# SPY: the executable also wraps the six imports (VelkSpy.cpp) so that the
# test sees every device call with its arguments and result.
function(velk_use_simulator target)
  cmake_parse_arguments(V "SPY" "" "" ${ARGN})
  add_dependencies(${target} VelkLibSim)
  target_link_libraries(${target} PRIVATE velk_test_support)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:VelkLibSim>")
  set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT
    "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:VelkLibSim>")
  if(V_SPY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VelkSpy.cpp)
    target_link_options(${target} PRIVATE
      -Wl,--wrap=set_communication_type,--wrap=lpt_open,--wrap=lpt_close
      -Wl,--wrap=reset_velk,--wrap=velk_serial,--wrap=velk_version_ex)
  endif()
endfunction()
