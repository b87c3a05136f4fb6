# The whole headless LPT session with waits that really sleep, beside the
# sum of those waits. Runs against the simulators, so it loads the Velk
# device simulator in place of VelkLib (run path, as the engine's tests do).
nv_add_benchmark(bench_session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session/SessionBench.cpp
  LIBS e2e_session velk_test_support)
if(TARGET bench_session)
  add_dependencies(bench_session VelkLibSim)
  set_target_properties(bench_session PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:VelkLibSim>")
endif()
