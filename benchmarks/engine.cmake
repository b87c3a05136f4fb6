# The server channel: one exchange on loopback next to a bare libcurl POST,
# and the body encoding of a large packet.
nv_add_benchmark(bench_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/EngineBench.cpp
  LIBS engine nvtest_files Threads::Threads)

# The reply parser on hostile shapes, each at two sizes up to the body limit.
nv_add_benchmark(bench_reply_parse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/ReplyParseBench.cpp
  LIBS engine)
