// The eight exports and the library-wide state.

#include "velklib/VelkLib.h"

#include "velklib/UsbProtocol.h"
#include "velklib/os/os_services.h"
#include "velklib/porttalk.h"
#include "velklib/velk_library.h"
#include "velklib/velk_protocol_values.h"

namespace velk {

library_state::backend_started::backend_started() {
    velk_os().start_up();
}

library_state::library_state() = default;

library_state::~library_state() {
    usb.close();
    velk_os().shut_down();
    lpt.close();
}

void library_state::reset() {
    usb.close();
    lpt.close();
    lpt.first_byte_timeout = 1000;
    communication_type = 0;
    crc32_table.fill(0);
    porttalk_handle = VELK_OS_INVALID_HANDLE;
}

namespace {

// Made while the library loads, before any export can run.
library_state the_library;

bool on_usb() {
    return the_library.communication_type == 1;
}

// The one guard of each export: whatever is thrown below it (a failed
// allocation, a thread that cannot start) becomes the export's failure
// result, as a C caller cannot take an exception.
template <typename Result, typename Body> Result guarded(Result failure, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body> void guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

} // namespace

library_state& library() {
    return the_library;
}

} // namespace velk

using namespace velk;

extern "C" {

int32_t VELKLIB_API set_communication_type(int32_t type) {
    return guarded<int32_t>(type, [&]() -> int32_t {
        the_library.communication_type = type;
        return the_library.communication_type;
    });
}

int32_t VELKLIB_API lpt_open(uint32_t base, const char* reserved) {
    return guarded<int32_t>(0, [&]() -> int32_t {
        if (on_usb())
            return usb_velk_open();

        const velk_os_services& os = velk_os();
        if (os.platform_id() == VELK_OS_PLATFORM_WIN32_NT) {
            const uint32_t process_id = os.current_process_id();
            int32_t granted = porttalk_grant_io(process_id);
            if (granted == 0 && porttalk_install() != 0)
                granted = porttalk_grant_io(process_id);
            if (granted == 0) {
                the_library.lpt.first_byte_timeout = 5000;
                return 0;
            }
            os.sleep(100);
        }
        // Succeeds on any base but 0, the mark of a closed link.
        const int32_t opened = the_library.lpt.open(nullptr, nullptr, base, reserved);
        the_library.lpt.first_byte_timeout = 5000;
        return opened;
    });
}

int32_t VELKLIB_API lpt_close(void) {
    return guarded<int32_t>(1, [&]() -> int32_t {
        if (on_usb())
            usb_velk_close();
        else
            the_library.lpt.close();
        return 1;
    });
}

int32_t VELKLIB_API reset_velk(uint32_t check, uint8_t* reply) {
    return guarded<int32_t>(-1, [&]() -> int32_t {
        if (on_usb())
            return usb_velk_reset();

        lpt_link& link = the_library.lpt;
        link.pulse_reset();
        velk_os().sleep(200);
        if (check == 0)
            return 0;
        if (!link.write_byte(velk_check_byte, lpt_default_timeout))
            return -1;
        // A caller without a reply byte still gets the handshake's result.
        uint8_t answer = 0;
        uint8_t* received = reply != nullptr ? reply : &answer;
        if (!link.read_byte(received, lpt_default_timeout))
            return -2;
        return *received == velk_answer_byte ? 0 : -3;
    });
}

int32_t VELKLIB_API velk_serial(uint32_t* serial) {
    return guarded<int32_t>(0, [&]() -> int32_t {
        if (serial == nullptr)
            return 0;
        return on_usb() ? usb_velk_serial(serial) : lpt_velk_serial(serial);
    });
}

int32_t VELKLIB_API velk_version_ex(velk_version_info* info) {
    return guarded<int32_t>(0, [&]() -> int32_t {
        if (info == nullptr)
            return 0;
        const bool usb = on_usb();
        if ((usb ? usb_velk_version(info) : lpt_velk_version(info)) == 0)
            return 0;
        if ((info->firmware_version & velk_boot_loader_mask) != velk_boot_loader_mark)
            return 1;
        if ((usb ? usb_velk_start_firmware() : lpt_velk_start_firmware()) < 0)
            return 1; // the record keeps the boot loader's words
        if (usb)
            usb_velk_version(info);
        else
            lpt_velk_version(info);
        return 1;
    });
}

int32_t VELKLIB_API usb_u2l_open(void) {
    return guarded<int32_t>(0, [&]() -> int32_t { return usb_velk_open(); });
}

void VELKLIB_API usb_u2l_close(void) {
    guarded([&] { usb_velk_close(); });
}

} // extern "C"
