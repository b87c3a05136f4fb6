# The update server's replies: channel Base64, transport cipher, XML, node reads.
nv_add_fuzzer(fuzz_reply
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/FuzzReply.cpp
  LIBS engine)
