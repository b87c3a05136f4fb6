#pragma once

// The operating-system services that the device library needs, as one table.
//
// Everything in velklib/ above this folder is written against this table and
// nothing else of the platform: exactly one backend (os/linux, os/sim, later
// os/win32) defines `velk_os_backend`, and a build links exactly one of them.
// The table uses no type of any platform: handles, error codes, wait results
// and the completion record are our own. The error codes carry the numeric
// values of the Windows codes the library was first written against, because
// the device protocol and the driver control test exactly those numbers.
//
// Conventions shared by every member:
// - "fails" means the member returns its failure value (false, 0 or
//   VELK_OS_INVALID_HANDLE) and sets the last error (see set_last_error);
// - a member that succeeds may leave the last error as it was;
// - strings are 8-bit, zero-terminated, in the system's code page;
// - every member runs on the caller's thread; none is called concurrently.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An open object of the backend: a device, an event, the service manager or a
// service. One handle type for all of them; the backend knows which is which.
typedef struct velk_os_object* velk_os_handle;

// The one failure value of every call that gives a handle.
#define VELK_OS_INVALID_HANDLE ((velk_os_handle)(intptr_t)-1)

// Last-error codes. Values are those of the Windows codes of the same meaning.
enum {
    VELK_OS_ERROR_SUCCESS = 0,
    VELK_OS_ERROR_FILE_NOT_FOUND = 2,
    VELK_OS_ERROR_PATH_NOT_FOUND = 3,
    VELK_OS_ERROR_ACCESS_DENIED = 5,
    VELK_OS_ERROR_INVALID_HANDLE = 6,
    VELK_OS_ERROR_NOT_ENOUGH_MEMORY = 8,
    VELK_OS_ERROR_GEN_FAILURE = 31,
    VELK_OS_ERROR_SHARING_VIOLATION = 32,
    VELK_OS_ERROR_NOT_SUPPORTED = 50,
    VELK_OS_ERROR_INVALID_PARAMETER = 87,
    VELK_OS_ERROR_SEM_TIMEOUT = 121,
    VELK_OS_ERROR_INSUFFICIENT_BUFFER = 122,
    VELK_OS_ERROR_INVALID_NAME = 123,
    VELK_OS_ERROR_OPERATION_ABORTED = 995,
    VELK_OS_ERROR_IO_INCOMPLETE = 996,
    VELK_OS_ERROR_IO_PENDING = 997,
    VELK_OS_ERROR_SERVICE_ALREADY_RUNNING = 1056,
    VELK_OS_ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    VELK_OS_ERROR_SERVICE_EXISTS = 1073,
    VELK_OS_ERROR_DEVICE_NOT_CONNECTED = 1167,
};

// Platform identifiers as platform_id reports them.
enum {
    VELK_OS_PLATFORM_WIN32_WINDOWS = 1, // no port protection: ports need no grant
    VELK_OS_PLATFORM_WIN32_NT = 2,      // ports need the PortTalk grant
};

// Results of wait_for_object.
#define VELK_OS_WAIT_OBJECT_0 0u
#define VELK_OS_WAIT_TIMEOUT 258u
#define VELK_OS_WAIT_FAILED 0xFFFFFFFFu

// A time-out of wait_for_object that never runs out.
#define VELK_OS_INFINITE 0xFFFFFFFFu

// Access rights of open_device.
#define VELK_OS_GENERIC_READ 0x80000000u
#define VELK_OS_GENERIC_WRITE 0x40000000u

// Flags of open_device: control requests complete asynchronously.
#define VELK_OS_OPEN_OVERLAPPED 0x40000000u

// Service-manager access rights, service types, start types, error control
// and states, with the values the driver control uses.
#define VELK_OS_SC_MANAGER_ALL_ACCESS 0xF003Fu
#define VELK_OS_SERVICE_ALL_ACCESS 0xF01FFu
enum {
    VELK_OS_SERVICE_KERNEL_DRIVER = 1,
    VELK_OS_SERVICE_DEMAND_START = 3,
    VELK_OS_SERVICE_ERROR_NORMAL = 1,
    VELK_OS_SERVICE_STOPPED = 1,
    VELK_OS_SERVICE_START_PENDING = 2,
    VELK_OS_SERVICE_RUNNING = 4,
};

// The completion record of one overlapped control request. The caller owns
// it, zero-fills it, puts a manual-reset event into `event` and keeps record
// and buffers in place until the request has completed or been cancelled and
// waited for. `internal` and `internal_high` belong to the backend while the
// request is in flight (its status and byte count, or a reference to its own
// state); `offset` is cleared by the caller before each submission and
// otherwise unused by device control requests.
typedef struct velk_os_overlapped {
    uintptr_t internal;
    uintptr_t internal_high;
    uint64_t offset;
    velk_os_handle event;
} velk_os_overlapped;

typedef struct velk_os_services {
    // Short name of the backend ("linux", "sim"), for diagnostics only.
    const char* name;

    // --- process and time ---

    // The platform family (VELK_OS_PLATFORM_*). The parallel-port open asks
    // for the PortTalk grant only on VELK_OS_PLATFORM_WIN32_NT.
    uint32_t (*platform_id)(void);

    // Id of the calling process, as the PortTalk driver expects it.
    uint32_t (*current_process_id)(void);

    // Millisecond tick counter, unsigned 32 bits; wraps after about 49.7 days.
    // The parallel-port waits poll it in a busy loop, so it must be cheap.
    uint32_t (*tick_count)(void);

    // Blocks the caller for about `ms` milliseconds (0: gives up the slice).
    void (*sleep)(uint32_t ms);

    // --- last error ---

    // The calling thread's last error code (VELK_OS_ERROR_*).
    uint32_t (*get_last_error)(void);

    // Sets the calling thread's last error code.
    void (*set_last_error)(uint32_t code);

    // --- I/O ports ---

    // Reads one byte from an I/O port. The process must hold the right to use
    // the ports (the PortTalk grant on NT); a backend that finds it missing
    // must not fault but read 0xFF and set VELK_OS_ERROR_ACCESS_DENIED.
    uint8_t (*port_in)(uint16_t port);

    // Writes one byte to an I/O port; without the right, does nothing and sets
    // VELK_OS_ERROR_ACCESS_DENIED.
    void (*port_out)(uint16_t port, uint8_t value);

    // --- files ---

    // Copies the system directory (where drivers are installed below
    // "Drivers") into `buffer` of `size` chars, zero-terminated. Returns its
    // length without the terminator; when `size` is too small, writes nothing
    // and returns the size needed including the terminator; 0 when it fails.
    uint32_t (*system_directory)(char* buffer, uint32_t size);

    // As system_directory, for the folder that holds the library's own file,
    // given with its trailing separator so a file name can be appended.
    uint32_t (*module_directory)(char* buffer, uint32_t size);

    // Copies a file. With `fail_if_exists` false an existing destination is
    // replaced. Returns true on success.
    bool (*copy_file)(const char* source, const char* destination, bool fail_if_exists);

    // --- service manager ---

    // Opens the local machine's service manager, default database, with
    // `access` rights (VELK_OS_SC_MANAGER_ALL_ACCESS).
    velk_os_handle (*open_sc_manager)(uint32_t access);

    // Registers a service. `binary_path` is the driver path as the service
    // manager stores it. No load-order group, tag, dependencies, account or
    // password. Fails with VELK_OS_ERROR_SERVICE_EXISTS when a service of that
    // name exists (which it leaves unchanged), VELK_OS_ERROR_INVALID_HANDLE
    // for a bad manager handle.
    velk_os_handle (*create_service)(velk_os_handle manager, const char* name,
                                     const char* display_name, uint32_t access,
                                     uint32_t service_type, uint32_t start_type,
                                     uint32_t error_control, const char* binary_path);

    // Opens an existing service. Fails with VELK_OS_ERROR_SERVICE_DOES_NOT_EXIST
    // when there is none of that name, VELK_OS_ERROR_ACCESS_DENIED, or
    // VELK_OS_ERROR_INVALID_NAME.
    velk_os_handle (*open_service)(velk_os_handle manager, const char* name, uint32_t access);

    // Starts a service without arguments. Fails with
    // VELK_OS_ERROR_SERVICE_ALREADY_RUNNING when it runs already.
    bool (*start_service)(velk_os_handle service);

    // Reads a service's current state (VELK_OS_SERVICE_STOPPED, ..._RUNNING).
    bool (*query_service_status)(velk_os_handle service, uint32_t* state);

    // Closes a handle of open_sc_manager, create_service or open_service.
    bool (*close_service_handle)(velk_os_handle handle);

    // --- devices and overlapped control requests ---

    // Opens a driver's device by name ("\\.\porttalk", "\\.\velkusb-0001"):
    // existing only, no sharing, no security attributes. `access` is a mask of
    // VELK_OS_GENERIC_*, 0 for none; `flags` 0 or VELK_OS_OPEN_OVERLAPPED.
    // Fails with VELK_OS_ERROR_FILE_NOT_FOUND when no such device exists.
    velk_os_handle (*open_device)(const char* name, uint32_t access, uint32_t flags);

    // Sends one control request to an open device. `bytes_returned` (may be
    // null) gets the bytes placed in `out`. With `overlapped` null the call
    // waits for the request. With an overlapped record (device opened with
    // VELK_OS_OPEN_OVERLAPPED) it either completes at once (true, event set)
    // or fails with VELK_OS_ERROR_IO_PENDING, after which the event is set
    // when the request ends and get_overlapped_result gives its outcome.
    bool (*device_io_control)(velk_os_handle device, uint32_t code, const void* in,
                              uint32_t in_size, void* out, uint32_t out_size,
                              uint32_t* bytes_returned, velk_os_overlapped* overlapped);

    // The outcome of an overlapped request: true with the byte count, or false
    // with the request's error. With `wait` false a request still in flight
    // fails with VELK_OS_ERROR_IO_INCOMPLETE; with `wait` true the call waits
    // for the request to end (a backend must end every request in bounded
    // time; the sim fails with VELK_OS_ERROR_IO_INCOMPLETE rather than hang).
    bool (*get_overlapped_result)(velk_os_handle device, velk_os_overlapped* overlapped,
                                  uint32_t* bytes_transferred, bool wait);

    // Cancels every request that the caller issued on `device` and that is
    // still in flight; each then ends with VELK_OS_ERROR_OPERATION_ABORTED.
    bool (*cancel_io)(velk_os_handle device);

    // Makes an event; manual-reset or auto-reset, signalled or not.
    velk_os_handle (*create_event)(bool manual_reset, bool initially_signalled);

    // Puts an event back to non-signalled.
    bool (*reset_event)(velk_os_handle event);

    // Waits until the event is signalled or `timeout_ms` have passed
    // (VELK_OS_INFINITE: no limit). VELK_OS_WAIT_OBJECT_0, VELK_OS_WAIT_TIMEOUT
    // or VELK_OS_WAIT_FAILED.
    uint32_t (*wait_for_object)(velk_os_handle event, uint32_t timeout_ms);

    // Closes a device or event handle.
    bool (*close_handle)(velk_os_handle handle);

    // --- the library's life ---

    // Called first while the library's state is made: whatever the backend
    // keeps for the library's whole life is made here, so that it is still
    // there when that state is torn down.
    void (*start_up)(void);

    // Called while the library's state is torn down, once its USB link is
    // closed: the backend ends what it runs of its own (threads, libraries).
    void (*shut_down)(void);
} velk_os_services;

// The backend of this build; defined by exactly one of os/*.
extern const velk_os_services velk_os_backend;

#ifdef __cplusplus
}

// The backend, for the library's C++ code.
inline const velk_os_services& velk_os() {
    return velk_os_backend;
}
#endif
