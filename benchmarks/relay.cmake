# The command sequence against the virtual card in a private PC/SC sandbox:
# time per relayed command beside the same APDUs sent straight through
# PC/SC, and the peak heap of a whole CardAppletUpdate at 100 and 1,000
# commands.
nv_add_benchmark(bench_relay
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay/RelayBench.cpp
  LIBS engine engine_test_support nvtest_support updateserver_sim)
