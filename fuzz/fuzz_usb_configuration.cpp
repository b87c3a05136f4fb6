// The configuration descriptor walk on whatever a device might send: it must
// never read past the bytes received (ASan sees every byte of libFuzzer's
// buffer), never build a tree beyond its limits, and keep as extra bytes
// only runs of what it was given.

#include "velklib/usb_core.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const uint8_t* input = nullptr;
size_t input_size = 0;

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

// A kept extra block is a copy of bytes of the input, end to end.
void check_extra(const std::vector<uint8_t>& extra) {
    if (extra.empty())
        return;
    check(extra.size() <= input_size);
    const std::boyer_moore_horspool_searcher searcher(extra.begin(), extra.end());
    check(std::search(input, input + input_size, searcher) != input + input_size);
}

} // namespace

// wTotalLength reaches 65,535: without a limit of its own, libFuzzer would
// stop at 4,096 bytes.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0)
            return 0;
    static std::vector<char*> arguments;
    static char max_len[] = "-max_len=65535";
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(max_len);
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input = data;
    input_size = size;
    velk::usb_config config;
    const int result = velk::usb_core::parse_configuration(config, data, size);
    check(result == 0 || result == -1);
    check(config.interfaces.size() <= velk::usb_max_interfaces);
    check(config.interfaces.size() <= config.bNumInterfaces);
    check_extra(config.extra);
    // Every alternate setting steps past at least a descriptor header.
    size_t settings = 0;
    for (const auto& interface : config.interfaces) {
        settings += interface.altsettings.size();
        check(settings * 2 <= size);
        for (const auto& setting : interface.altsettings) {
            check(setting.endpoints.size() <= velk::usb_max_endpoints);
            check(setting.endpoints.size() <= setting.bNumEndpoints);
            check_extra(setting.extra);
            for (const auto& endpoint : setting.endpoints)
                check_extra(endpoint.extra);
        }
    }
    return 0;
}
