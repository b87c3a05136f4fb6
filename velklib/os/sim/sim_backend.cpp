// The sim backend's OS services table: every member goes to the world.

#include "velklib/os/os_services.h"
#include "velklib/os/sim/sim_world.h"

namespace {

using velksim::the_world;

// Read from the setup on each call, not kept here. The value decides whether opening the parallel
// port asks for the PortTalk grant.
uint32_t sim_platform_id() {
    return the_world().setup().platform;
}
uint32_t sim_current_process_id() {
    return the_world().setup().process_id;
}
uint32_t sim_tick_count() {
    return the_world().os_tick_count();
}
void sim_sleep(uint32_t ms) {
    the_world().os_sleep(ms);
}
uint32_t sim_get_last_error() {
    return the_world().last_error();
}
void sim_set_last_error(uint32_t code) {
    the_world().set_last_error(code);
}
// The 0xFF that the table prescribes for a missing right has status bit 7 set, just as a ready
// device does, so a caller that tests only this bit must also look at the last error.
uint8_t sim_port_in(uint16_t port) {
    return the_world().os_port_in(port);
}
void sim_port_out(uint16_t port, uint8_t value) {
    the_world().os_port_out(port, value);
}

// Under the table's contract a result of `size` or more means nothing was written: a path of 4
// characters returns 4 when `size` is 5, but 5 when `size` is 4.
uint32_t sim_system_directory(char* buffer, uint32_t size) {
    return the_world().os_system_directory(buffer, size);
}

uint32_t sim_module_directory(char* buffer, uint32_t size) {
    return the_world().os_module_directory(buffer, size);
}

bool sim_copy_file(const char* source, const char* destination, bool fail_if_exists) {
    return the_world().os_copy_file(source, destination, fail_if_exists);
}

velk_os_handle sim_open_sc_manager(uint32_t access) {
    return the_world().os_open_sc_manager(access);
}

// Four of the arguments are plain uint32_t, so the compiler would not notice two of them swapped
// on the way through.
velk_os_handle sim_create_service(velk_os_handle manager, const char* name,
                                  const char* display_name, uint32_t access, uint32_t type,
                                  uint32_t start, uint32_t error_control, const char* path) {
    return the_world().os_create_service(manager, name, display_name, access, type, start,
                                         error_control, path);
}

velk_os_handle sim_open_service(velk_os_handle manager, const char* name, uint32_t access) {
    return the_world().os_open_service(manager, name, access);
}

bool sim_start_service(velk_os_handle service) {
    return the_world().os_start_service(service);
}

bool sim_query_service_status(velk_os_handle service, uint32_t* state) {
    return the_world().os_query_service_status(service, state);
}

// Kept apart from sim_close_handle, as the two end in different functions of the world; a handle
// must be closed by the one that matches its origin.
bool sim_close_service_handle(velk_os_handle handle) {
    return the_world().os_close_service_handle(handle);
}

velk_os_handle sim_open_device(const char* name, uint32_t access, uint32_t flags) {
    return the_world().os_open_device(name, access, flags);
}

// False is not always a failure: with an overlapped record, IO_PENDING as last error means the
// request is under way, and the record and both buffers must stay in place.
bool sim_device_io_control(velk_os_handle device, uint32_t code, const void* in, uint32_t in_size,
                           void* out, uint32_t out_size, uint32_t* bytes_returned,
                           velk_os_overlapped* overlapped) {
    return the_world().os_device_io_control(device, code, in, in_size, out, out_size,
                                            bytes_returned, overlapped);
}

// Even with `wait` true the result can be false with IO_INCOMPLETE, so returning from here does
// not by itself prove that the record may be freed.
bool sim_get_overlapped_result(velk_os_handle device, velk_os_overlapped* overlapped,
                               uint32_t* bytes_transferred, bool wait) {
    return the_world().os_get_overlapped_result(device, overlapped, bytes_transferred, wait);
}

bool sim_cancel_io(velk_os_handle device) {
    return the_world().os_cancel_io(device);
}

velk_os_handle sim_create_event(bool manual_reset, bool initially_signalled) {
    return the_world().os_create_event(manual_reset, initially_signalled);
}

// A manual-reset event stays signalled until this is called, so a record used again without it
// would look finished at once.
bool sim_reset_event(velk_os_handle event) {
    return the_world().os_reset_event(event);
}

uint32_t sim_wait_for_object(velk_os_handle event, uint32_t timeout_ms) {
    return the_world().os_wait_for_object(event, timeout_ms);
}

bool sim_close_handle(velk_os_handle handle) {
    return the_world().os_close_handle(handle);
}

// The world is made before the library's state, so it outlives it: the
// parallel-port link still puts its registers back through it at unload.
void sim_start_up() {
    the_world();
}

// The world is left standing, because the parallel-port link still needs it at unload.
void sim_shut_down() {}

} // namespace

// The entries are matched by position, so they must follow the member order of velk_os_services.
// Several share one type, such as cancel_io, reset_event and close_handle, and swapping those
// would still compile. A member left out at the end would be a null pointer.
extern "C" const velk_os_services velk_os_backend = {
    "sim",
    sim_platform_id,
    sim_current_process_id,
    sim_tick_count,
    sim_sleep,
    sim_get_last_error,
    sim_set_last_error,
    sim_port_in,
    sim_port_out,
    sim_system_directory,
    sim_module_directory,
    sim_copy_file,
    sim_open_sc_manager,
    sim_create_service,
    sim_open_service,
    sim_start_service,
    sim_query_service_status,
    sim_close_service_handle,
    sim_open_device,
    sim_device_io_control,
    sim_get_overlapped_result,
    sim_cancel_io,
    sim_create_event,
    sim_reset_event,
    sim_wait_for_object,
    sim_close_handle,
    sim_start_up,
    sim_shut_down,
};
