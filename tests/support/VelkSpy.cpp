// Link-time wrappers of the device library's imports (ld --wrap): each call
// of the code under test is passed on to the loaded VelkLib unchanged and
// reported, with its arguments and its result, to the test's listener.

#include <cstdio>
#include <string>

#include "VelkTestSupport.h"
#include "velklib/VelkLib.h"

extern "C" {

int32_t __real_set_communication_type(int32_t type);
int32_t __real_lpt_open(uint32_t base, const char* reserved);
int32_t __real_lpt_close(void);
int32_t __real_reset_velk(uint32_t check, uint8_t* reply);
int32_t __real_velk_serial(uint32_t* serial);
int32_t __real_velk_version_ex(velk_version_info* info);

int32_t __wrap_set_communication_type(int32_t type) {
    const int32_t r = __real_set_communication_type(type);
    velktest::ReportDeviceCall("set_communication_type " + std::to_string(type) + " = " +
                               std::to_string(r));
    return r;
}

int32_t __wrap_lpt_open(uint32_t base, const char* reserved) {
    const int32_t r = __real_lpt_open(base, reserved);
    char text[64];
    std::snprintf(text, sizeof text, "lpt_open 0x%X ", base);
    velktest::ReportDeviceCall(text + (reserved ? "\"" + std::string(reserved) + "\"" : "null") +
                               " = " + std::to_string(r));
    return r;
}

int32_t __wrap_lpt_close(void) {
    const int32_t r = __real_lpt_close();
    velktest::ReportDeviceCall("lpt_close = " + std::to_string(r));
    return r;
}

int32_t __wrap_reset_velk(uint32_t check, uint8_t* reply) {
    const int32_t r = __real_reset_velk(check, reply);
    velktest::ReportDeviceCall("reset_velk " + std::to_string(check) + (reply ? "" : " null") +
                               " = " + std::to_string(r));
    return r;
}

int32_t __wrap_velk_serial(uint32_t* serial) {
    const int32_t r = __real_velk_serial(serial);
    velktest::ReportDeviceCall(std::string("velk_serial") + (serial ? "" : " null") + " = " +
                               std::to_string(r));
    return r;
}

int32_t __wrap_velk_version_ex(velk_version_info* info) {
    const int32_t r = __real_velk_version_ex(info);
    velktest::ReportDeviceCall(std::string("velk_version_ex") + (info ? "" : " null") + " = " +
                               std::to_string(r));
    return r;
}

} // extern "C"
