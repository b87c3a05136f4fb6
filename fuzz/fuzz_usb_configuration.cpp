// The configuration descriptor walk on whatever a device might send: it must
// never read past the bytes received (ASan sees every byte of libFuzzer's
// buffer) and never build a tree beyond its limits.

#include "velklib/usb_core.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velk::usb_config config;
    const int result = velk::usb_core::parse_configuration(config, data, size);
    if (result != 0 && result != -1)
        __builtin_trap();
    if (config.interfaces.size() > velk::usb_max_interfaces || config.extra.size() > size)
        __builtin_trap();
    for (const auto& interface : config.interfaces) {
        for (const auto& setting : interface.altsettings) {
            if (setting.endpoints.size() > velk::usb_max_endpoints || setting.extra.size() > size)
                __builtin_trap();
            for (const auto& endpoint : setting.endpoints)
                if (endpoint.extra.size() > size)
                    __builtin_trap();
        }
    }
    return 0;
}
