#include "velklib/porttalk.h"

#include "velklib/os/os_services.h"
#include "velklib/velk_library.h"

#include <string>
#include <vector>

namespace velk {

namespace {

// The system directory is first asked for with room for 55 characters, the
// terminator included.
constexpr uint32_t system_directory_room = 55;

// Reads a string of the OS table into `out`: with `room` chars first and, when
// the string is longer, once more with the room it asked for, so the path is
// whole whatever its length.
bool read_os_string(uint32_t (*getter)(char*, uint32_t), uint32_t room, std::string& out) {
    std::vector<char> buffer(room);
    uint32_t length = getter(buffer.data(), room);
    if (length == 0)
        return false;
    if (length >= room) {
        room = length;
        buffer.assign(room, '\0');
        length = getter(buffer.data(), room);
        if (length == 0 || length >= room)
            return false;
    }
    out.assign(buffer.data(), length);
    return true;
}

bool valid(velk_os_handle handle) {
    return handle != VELK_OS_INVALID_HANDLE;
}

velk_os_handle open_porttalk_device() {
    return velk_os().open_device(porttalk_device_name, VELK_OS_GENERIC_READ, 0);
}

} // namespace

int32_t porttalk_install() {
    const velk_os_services& os = velk_os();
    std::string destination;
    if (!read_os_string(os.system_directory, system_directory_room, destination))
        return 0;
    destination += porttalk_destination_suffix;

    // The driver file comes from the library's own folder, never from the
    // working directory: whatever sits there would otherwise be installed
    // into the kernel.
    std::string source;
    if (!read_os_string(os.module_directory, 260, source))
        return 0;
    source += porttalk_driver_file;

    if (!os.copy_file(source.c_str(), destination.c_str(), false))
        return 0;

    const velk_os_handle manager = os.open_sc_manager(VELK_OS_SC_MANAGER_ALL_ACCESS);
    if (!valid(manager))
        return 0;
    const velk_os_handle service = os.create_service(
        manager, porttalk_service_name, porttalk_service_name, VELK_OS_SERVICE_ALL_ACCESS,
        VELK_OS_SERVICE_KERNEL_DRIVER, VELK_OS_SERVICE_DEMAND_START, VELK_OS_SERVICE_ERROR_NORMAL,
        porttalk_service_path);
    int32_t result = 0;
    if (valid(service)) {
        result = 1;
        os.close_service_handle(service);
    } else if (os.get_last_error() == VELK_OS_ERROR_SERVICE_EXISTS) {
        result = 1;
    }
    os.close_service_handle(manager);
    return result;
}

int32_t porttalk_start() {
    const velk_os_services& os = velk_os();
    const velk_os_handle manager = os.open_sc_manager(VELK_OS_SC_MANAGER_ALL_ACCESS);
    if (!valid(manager))
        return 0;

    int32_t result = 0;
    velk_os_handle service =
        os.open_service(manager, porttalk_service_name, VELK_OS_SERVICE_ALL_ACCESS);
    // A service that still reads as missing right after a successful install
    // is not installed again: one retry, not a loop.
    if (!valid(service) && os.get_last_error() == VELK_OS_ERROR_SERVICE_DOES_NOT_EXIST &&
        porttalk_install() != 0) {
        service = os.open_service(manager, porttalk_service_name, VELK_OS_SERVICE_ALL_ACCESS);
    }
    if (valid(service)) {
        if (os.start_service(service) ||
            os.get_last_error() == VELK_OS_ERROR_SERVICE_ALREADY_RUNNING)
            result = 1;
        os.close_service_handle(service);
    }
    os.close_service_handle(manager);
    return result;
}

int32_t porttalk_open() {
    library().porttalk_handle = open_porttalk_device();
    if (!valid(library().porttalk_handle)) {
        porttalk_start();
        library().porttalk_handle = open_porttalk_device();
    }
    return valid(library().porttalk_handle) ? 1 : 0;
}

int32_t porttalk_allow_all() {
    uint32_t returned = 0;
    return velk_os().device_io_control(library().porttalk_handle, porttalk_ioctl_allow_all, nullptr,
                                       0, nullptr, 0, &returned, nullptr)
               ? 1
               : 0;
}

int32_t porttalk_enable_process(uint32_t process_id) {
    const uint8_t input[4] = {
        static_cast<uint8_t>(process_id),
        static_cast<uint8_t>(process_id >> 8),
        static_cast<uint8_t>(process_id >> 16),
        static_cast<uint8_t>(process_id >> 24),
    };
    uint32_t returned = 0;
    return velk_os().device_io_control(library().porttalk_handle, porttalk_ioctl_enable_process,
                                       input, sizeof input, nullptr, 0, &returned, nullptr)
               ? 1
               : 0;
}

int32_t porttalk_grant_io(uint32_t process_id) {
    int32_t result = 0;
    if (porttalk_open() != 0 && porttalk_allow_all() != 0)
        result = porttalk_enable_process(process_id);
    if (valid(library().porttalk_handle)) {
        velk_os().close_handle(library().porttalk_handle);
        library().porttalk_handle = VELK_OS_INVALID_HANDLE;
    }
    return result;
}

} // namespace velk
