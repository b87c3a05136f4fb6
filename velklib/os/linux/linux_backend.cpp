// The linux backend of the OS services.
//
// Reports the NT family, so the library takes its PortTalk path; the PortTalk
// device is built in and its second control code asks the kernel for the
// I/O-port right over the whole port space, as the platform's grant gives it
// (ioperm, or iopl(3) where ioperm stops at 0x3FF). A right over part of it
// is no grant: the link also uses the ECR at base + 0x402. Without the right
// the grant fails and the port calls refuse to run the port instructions,
// so nothing faults. There is no service manager: its
// calls fail with access denied.

#include "velklib/os/linux/linux_backend.h"
#include "velklib/os/linux/usb_libusb.h"
#include "velklib/os/os_services.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define VELK_HAVE_PORT_IO 1
#endif

namespace {

thread_local uint32_t last_error = VELK_OS_ERROR_SUCCESS;

void set_error(uint32_t code) {
    last_error = code;
}

// --- the port seam ---

#ifdef VELK_HAVE_PORT_IO
int real_ioperm(unsigned long from, unsigned long count, int turn_on) {
    return ::ioperm(from, count, turn_on);
}
int real_iopl(int level) {
    return ::iopl(level);
}
uint8_t real_inb(uint16_t port) {
    return ::inb(port);
}
void real_outb(uint8_t value, uint16_t port) {
    ::outb(value, port);
}
#else
int real_ioperm(unsigned long, unsigned long, int) {
    errno = ENOSYS;
    return -1;
}
int real_iopl(int) {
    errno = ENOSYS;
    return -1;
}
uint8_t real_inb(uint16_t) {
    return 0xFF;
}
void real_outb(uint8_t, uint16_t) {}
#endif

constexpr velk_linux_port_calls real_port_calls = {real_ioperm, real_iopl, real_inb, real_outb};

velk_linux_port_calls port_calls = real_port_calls;

// Whether this process may use the ports: all of them, or none.
bool all_ports_open = false;

constexpr unsigned long port_space = 0x10000;

// --- handles ---

enum class object_kind { porttalk, event, usb };

struct linux_object {
    explicit linux_object(object_kind k) : kind(k) {}
    virtual ~linux_object() = default;
    linux_object(const linux_object&) = delete;
    linux_object& operator=(const linux_object&) = delete;
    object_kind kind;
};

struct event_object : linux_object {
    event_object(bool manual, bool signalled)
        : linux_object(object_kind::event), manual_reset(manual), signalled(signalled) {}
    bool manual_reset;
    bool signalled;
    std::mutex mutex;
    std::condition_variable changed;
};

// A device of the USB driver, carried over libusb; closed with the object.
struct usb_object : linux_object {
    usb_object() : linux_object(object_kind::usb) {}
    velk_linux_usb::file_ptr file;
};

// Whether the driver's port map was opened to all ports (the first code).
bool porttalk_map_open = false;

// Every handle given out and not closed, with the object it stands for: a
// handle is looked up here, never cast back unchecked.
std::mutex objects_mutex;
std::vector<std::unique_ptr<linux_object>>& objects() {
    static auto* list = new std::vector<std::unique_ptr<linux_object>>; // outlives exit
    return *list;
}

// Where the object behind handle stands in the list; objects_mutex held.
std::vector<std::unique_ptr<linux_object>>::iterator find_object(velk_os_handle handle) {
    auto& list = objects();
    return std::find_if(list.begin(), list.end(), [handle](const auto& object) {
        return reinterpret_cast<velk_os_handle>(object.get()) == handle;
    });
}

// Takes the object in; should that fail, the object goes (and with it
// whatever it holds open) as the exception leaves.
velk_os_handle to_handle(std::unique_ptr<linux_object> object) {
    const auto handle = reinterpret_cast<velk_os_handle>(object.get());
    std::lock_guard lock(objects_mutex);
    objects().push_back(std::move(object));
    return handle;
}

linux_object* from_handle(velk_os_handle handle) {
    if (handle == VELK_OS_INVALID_HANDLE || handle == nullptr)
        return nullptr;
    std::lock_guard lock(objects_mutex);
    const auto found = find_object(handle);
    return found == objects().end() ? nullptr : found->get();
}

event_object* event_of(velk_os_handle handle) {
    linux_object* object = from_handle(handle);
    if (object == nullptr || object->kind != object_kind::event)
        return nullptr;
    return static_cast<event_object*>(object);
}

// Stores a request's result and signals its event in one step under the
// event's lock: whoever then sees the result under that lock may free the
// record and the event at once, as nothing here touches them after it.
void complete_overlapped(velk_os_overlapped* overlapped, uint32_t error, uint32_t bytes) {
    event_object* event = event_of(overlapped->event);
    if (event == nullptr) {
        overlapped->internal_high = bytes;
        overlapped->internal = error;
        return;
    }
    std::lock_guard lock(event->mutex);
    overlapped->internal_high = bytes;
    overlapped->internal = error;
    event->signalled = true;
    event->changed.notify_all();
}

// The right that the second control code applies to the process.
// A right once given stays with the process.
bool grant_port_right() {
    const bool granted = port_calls.ioperm(0, port_space, 1) == 0 || port_calls.iopl(3) == 0;
    if (granted)
        all_ports_open = true;
    return granted;
}

uint32_t copy_string(const std::string& text, char* buffer, uint32_t size) {
    const auto length = static_cast<uint32_t>(text.size());
    if (length + 1 > size)
        return length + 1;
    std::memcpy(buffer, text.c_str(), length + 1);
    return length;
}

// --- the table's members ---

uint32_t os_platform_id() {
    return VELK_OS_PLATFORM_WIN32_NT;
}

uint32_t os_current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

uint32_t os_tick_count() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void os_sleep(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t os_get_last_error() {
    return last_error;
}

void os_set_last_error(uint32_t code) {
    last_error = code;
}

uint8_t os_port_in(uint16_t port) {
    if (!all_ports_open) {
        set_error(VELK_OS_ERROR_ACCESS_DENIED);
        return 0xFF;
    }
    return port_calls.inb(port);
}

void os_port_out(uint16_t port, uint8_t value) {
    if (!all_ports_open) {
        set_error(VELK_OS_ERROR_ACCESS_DENIED);
        return;
    }
    port_calls.outb(value, port);
}

uint32_t os_system_directory(char*, uint32_t) {
    // No kernel-driver folder to install into.
    set_error(VELK_OS_ERROR_PATH_NOT_FOUND);
    return 0;
}

uint32_t os_module_directory(char* buffer, uint32_t size) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&os_module_directory), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        set_error(VELK_OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::error_code error;
    std::filesystem::path file = std::filesystem::absolute(info.dli_fname, error);
    if (error) {
        set_error(VELK_OS_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string folder = file.parent_path().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return copy_string(folder, buffer, size);
}

bool os_copy_file(const char* source, const char* destination, bool fail_if_exists) {
    std::error_code error;
    const auto options = fail_if_exists ? std::filesystem::copy_options::none
                                        : std::filesystem::copy_options::overwrite_existing;
    if (!std::filesystem::copy_file(source, destination, options, error)) {
        set_error(error == std::errc::no_such_file_or_directory ? VELK_OS_ERROR_FILE_NOT_FOUND
                                                                : VELK_OS_ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

velk_os_handle os_open_sc_manager(uint32_t) {
    set_error(VELK_OS_ERROR_ACCESS_DENIED);
    return VELK_OS_INVALID_HANDLE;
}

velk_os_handle os_create_service(velk_os_handle, const char*, const char*, uint32_t, uint32_t,
                                 uint32_t, uint32_t, const char*) {
    set_error(VELK_OS_ERROR_ACCESS_DENIED);
    return VELK_OS_INVALID_HANDLE;
}

velk_os_handle os_open_service(velk_os_handle, const char*, uint32_t) {
    set_error(VELK_OS_ERROR_ACCESS_DENIED);
    return VELK_OS_INVALID_HANDLE;
}

bool os_start_service(velk_os_handle) {
    set_error(VELK_OS_ERROR_ACCESS_DENIED);
    return false;
}

bool os_query_service_status(velk_os_handle, uint32_t*) {
    set_error(VELK_OS_ERROR_ACCESS_DENIED);
    return false;
}

bool os_close_service_handle(velk_os_handle) {
    set_error(VELK_OS_ERROR_INVALID_HANDLE);
    return false;
}

velk_os_handle os_open_device(const char* name, uint32_t, uint32_t) {
    if (name != nullptr && std::strcmp(name, "\\\\.\\porttalk") == 0)
        return to_handle(std::make_unique<linux_object>(object_kind::porttalk));
    if (velk_linux_usb::serves(name)) {
        // Made first, so that nothing opened can be lost for want of it.
        auto object = std::make_unique<usb_object>();
        uint32_t error = VELK_OS_ERROR_FILE_NOT_FOUND;
        object->file = velk_linux_usb::open(name, error);
        if (object->file)
            return to_handle(std::move(object));
        set_error(error);
        return VELK_OS_INVALID_HANDLE;
    }
    set_error(VELK_OS_ERROR_FILE_NOT_FOUND);
    return VELK_OS_INVALID_HANDLE;
}

bool porttalk_control(uint32_t code, const void* in, uint32_t in_size) {
    switch (code) {
    case 0x9C402404: // open the port map to all ports
        porttalk_map_open = true;
        return true;
    case 0x9C40240C: { // apply the map to a process
        if (in == nullptr || in_size < 4) {
            set_error(VELK_OS_ERROR_INVALID_PARAMETER);
            return false;
        }
        const auto* bytes = static_cast<const uint8_t*>(in);
        const uint32_t process_id =
            bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        // The kernel lets a process ask for the right for itself only.
        if (!porttalk_map_open || process_id != os_current_process_id() || !grant_port_right()) {
            set_error(VELK_OS_ERROR_ACCESS_DENIED);
            return false;
        }
        return true;
    }
    default:
        set_error(VELK_OS_ERROR_INVALID_PARAMETER);
        return false;
    }
}

bool os_device_io_control(velk_os_handle device, uint32_t code, const void* in, uint32_t in_size,
                          void* out, uint32_t out_size, uint32_t* bytes_returned,
                          velk_os_overlapped* overlapped) {
    if (bytes_returned != nullptr)
        *bytes_returned = 0;
    linux_object* object = from_handle(device);
    if (object != nullptr && object->kind == object_kind::usb) {
        uint32_t error = 0;
        if (velk_linux_usb::control(static_cast<usb_object*>(object)->file.get(), code, in, in_size,
                                    out, out_size, bytes_returned, overlapped, complete_overlapped,
                                    error))
            return true;
        set_error(error);
        return false;
    }
    if (object == nullptr || object->kind != object_kind::porttalk) {
        set_error(VELK_OS_ERROR_INVALID_HANDLE);
        return false;
    }
    const bool ok = porttalk_control(code, in, in_size);
    if (overlapped != nullptr)
        complete_overlapped(overlapped, ok ? 0u : last_error, 0);
    return ok;
}

bool os_get_overlapped_result(velk_os_handle, velk_os_overlapped* overlapped,
                              uint32_t* bytes_transferred, bool wait) {
    // Only USB bulk requests end after their call; their result is read
    // under the event's lock, where the event thread puts it.
    if (overlapped == nullptr) {
        set_error(VELK_OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    event_object* event = event_of(overlapped->event);
    std::unique_lock<std::mutex> lock;
    if (event != nullptr)
        lock = std::unique_lock(event->mutex);
    const auto ended = [overlapped] { return overlapped->internal != VELK_OS_ERROR_IO_PENDING; };
    if (!ended()) {
        // Without an event there is nothing to wait on.
        if (!wait || event == nullptr) {
            set_error(VELK_OS_ERROR_IO_INCOMPLETE);
            return false;
        }
        event->changed.wait(lock, ended);
    }
    const uintptr_t error = overlapped->internal;
    const uintptr_t bytes = overlapped->internal_high;
    if (bytes_transferred != nullptr)
        *bytes_transferred = static_cast<uint32_t>(bytes);
    if (error != VELK_OS_ERROR_SUCCESS) {
        set_error(static_cast<uint32_t>(error));
        return false;
    }
    return true;
}

bool os_cancel_io(velk_os_handle device) {
    linux_object* object = from_handle(device);
    if (object == nullptr) {
        set_error(VELK_OS_ERROR_INVALID_HANDLE);
        return false;
    }
    if (object->kind == object_kind::usb)
        velk_linux_usb::cancel(static_cast<usb_object*>(object)->file.get());
    return true;
}

velk_os_handle os_create_event(bool manual_reset, bool initially_signalled) {
    return to_handle(std::make_unique<event_object>(manual_reset, initially_signalled));
}

bool os_reset_event(velk_os_handle handle) {
    linux_object* object = from_handle(handle);
    if (object == nullptr || object->kind != object_kind::event) {
        set_error(VELK_OS_ERROR_INVALID_HANDLE);
        return false;
    }
    auto* event = static_cast<event_object*>(object);
    std::lock_guard lock(event->mutex);
    event->signalled = false;
    return true;
}

uint32_t os_wait_for_object(velk_os_handle handle, uint32_t timeout_ms) {
    linux_object* object = from_handle(handle);
    if (object == nullptr || object->kind != object_kind::event) {
        set_error(VELK_OS_ERROR_INVALID_HANDLE);
        return VELK_OS_WAIT_FAILED;
    }
    auto* event = static_cast<event_object*>(object);
    std::unique_lock lock(event->mutex);
    const auto is_signalled = [event] { return event->signalled; };
    if (timeout_ms == VELK_OS_INFINITE) {
        event->changed.wait(lock, is_signalled);
    } else if (!event->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        is_signalled)) {
        // An answer may be in without the event thread having had its turn
        // yet; give it that turn before the wait counts as run out.
        lock.unlock();
        velk_linux_usb::settle();
        lock.lock();
        if (!is_signalled())
            return VELK_OS_WAIT_TIMEOUT;
    }
    if (!event->manual_reset)
        event->signalled = false;
    return VELK_OS_WAIT_OBJECT_0;
}

bool os_close_handle(velk_os_handle handle) {
    std::unique_ptr<linux_object> closing;
    {
        std::lock_guard lock(objects_mutex);
        if (const auto found = find_object(handle); found != objects().end()) {
            closing = std::move(*found);
            objects().erase(found);
        }
    }
    if (!closing) {
        set_error(VELK_OS_ERROR_INVALID_HANDLE);
        return false;
    }
    // Out of the list's lock: a USB device waits here for its requests to
    // end, whose completions look up their events.
    closing.reset();
    return true;
}

void os_start_up() {}

void os_shut_down() {
    velk_linux_usb::end();
}

} // namespace

void velk_linux_set_port_calls(const velk_linux_port_calls& calls) {
    port_calls = calls;
    all_ports_open = false;
    porttalk_map_open = false;
}

void velk_linux_reset_port_calls() {
    velk_linux_set_port_calls(real_port_calls);
}

extern "C" const velk_os_services velk_os_backend = {
    "linux",
    os_platform_id,
    os_current_process_id,
    os_tick_count,
    os_sleep,
    os_get_last_error,
    os_set_last_error,
    os_port_in,
    os_port_out,
    os_system_directory,
    os_module_directory,
    os_copy_file,
    os_open_sc_manager,
    os_create_service,
    os_open_service,
    os_start_service,
    os_query_service_status,
    os_close_service_handle,
    os_open_device,
    os_device_io_control,
    os_get_overlapped_result,
    os_cancel_io,
    os_create_event,
    os_reset_event,
    os_wait_for_object,
    os_close_handle,
    os_start_up,
    os_shut_down,
};
