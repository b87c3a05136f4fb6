# The USB configuration descriptor parser: its input comes from the device.
# The parser's source is built into the target, so that it is instrumented.
nv_add_fuzzer(fuzz_usb_configuration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_usb_configuration.cpp
    ${PROJECT_SOURCE_DIR}/velklib/usb_descriptors.cpp)
if(TARGET fuzz_usb_configuration)
  target_include_directories(fuzz_usb_configuration PRIVATE ${PROJECT_SOURCE_DIR})
endif()
