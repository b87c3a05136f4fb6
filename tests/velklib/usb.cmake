# The USB side of the device library: the access core, the driver requests,
# the link and the device protocol over USB, on the sim backend's virtual
# Velk USB driver.

nv_add_test(velklib_usb_test LABELS velklib
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/usb_core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_descriptors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_driver_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_protocol_test.cpp
  LIBS velklib_core velklib_os_sim nvtest_files)

# A program linked with the sim build of the shared library, set up by a
# scenario file and a settings file of its own.
nv_add_test(velklib_usb_library_test LABELS velklib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_library_test.cpp
  LIBS VelkLibSim nvtest_files
  ENVIRONMENT
    "VELKSIM_SCENARIO=${CMAKE_CURRENT_LIST_DIR}/usb_readout_scenario.txt"
    "NVUPDATER_CONFIG=${CMAKE_CURRENT_LIST_DIR}/usb_readout_settings.ini")

# The linux backend's libusb carrier against Velk devices in a umockdev test
# bed. umockdev's preload library puts the test bed's sysfs and device nodes in
# place of the machine's; a sanitizer build preloads its runtime first.
set(usb_linux_preload libumockdev-preload.so.0)
if(NV_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE usb_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(usb_linux_preload "${usb_asan_runtime}:${usb_linux_preload}")
elseif(NV_SANITIZE_THREAD)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
    OUTPUT_VARIABLE usb_tsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(usb_linux_preload "${usb_tsan_runtime}:${usb_linux_preload}")
endif()
set(usb_linux_environment "LD_PRELOAD=${usb_linux_preload}")
if(NV_SANITIZE_THREAD)
  list(APPEND usb_linux_environment
    "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:second_deadlock_stack=1")
endif()
nv_add_test(velklib_usb_linux_test LABELS velklib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_linux_test.cpp
  LIBS velklib_core velklib_os_linux PkgConfig::UMOCKDEV nvtest_files
  ENVIRONMENT ${usb_linux_environment})

# The exports' guard on the linux backend, over USB in the umockdev test bed.
nv_add_test(velklib_export_guard_linux_test LABELS velklib
  TIMEOUT 900
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_guard_linux_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_injection.cpp
  LIBS velklib_core velklib_os_linux PkgConfig::UMOCKDEV nvtest_files ${CMAKE_DL_LIBS}
  ENVIRONMENT ${usb_linux_environment})
