# The INI reader (language and settings files) and the reply decryption of
# the transport cipher.
nv_add_fuzzer(fuzz_ini SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ini.cpp LIBS common)
nv_add_fuzzer(fuzz_decrypt3des SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_decrypt3des.cpp LIBS cardaccess)
# The settings checks: the text of a settings file in, the settings or a
# message out.
nv_add_fuzzer(fuzz_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp LIBS common)
