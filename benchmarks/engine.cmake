# The server channel: one exchange on loopback next to a bare libcurl POST,
# and the body encoding of a large packet.
nv_add_benchmark(bench_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/EngineBench.cpp
  LIBS engine nvtest_files Threads::Threads)
