#pragma once

// The simulated world of the sim backend: a virtual tick counter, a virtual
// I/O-port bus with an access log and the Velk parallel-port device model on
// it, a virtual service manager with the PortTalk driver, and room for more
// virtual drivers (the USB driver) beside them.
//
// Time is virtual and deterministic: every read of the tick counter advances
// it by 1 ms and every sleep by the time slept, so a wait that runs out ends
// after a bounded number of polls and never waits in real time.
//
// Tests in the same process reach the world with velksim::the_world() and
// set it up with reset(scenario). A program that loads the sim build of the
// library names a scenario file in the environment variable VELKSIM_SCENARIO
// (format: README.md beside this file); it is read while the library loads.

#include "velklib/VelkLib.h"
#include "velklib/os/os_services.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velksim {

class lpt_device_model;

// The Velk device on the parallel port, as a scenario sets it up.
struct lpt_device_config {
    // The base address at which the device's port sits; 0: no port, no device.
    uint16_t base = 0x378;
    uint32_t serial = 0x00C0FFEE;
    // The five words the firmware reports, in velk_version_info order.
    velk_version_info version = {0x00010004, 0x1B00C0DE, 0x00020007, 0x2F00C0DE, 0x0000003F};
    // The firmware_version word that the boot loader reports instead.
    uint32_t loader_firmware_version = 0xB0000104;
    // The device comes up in its boot loader after every reset and waits
    // there for the start command.
    bool boot_loader = false;
    // The port's registers as the machine left them before the library runs.
    uint8_t control_at_power_on = 0xCC;
    uint8_t ecr_at_power_on = 0x15;

    // Faults.
    bool never_ready = false;       // status bit 7 stays 0
    int32_t stall_at_byte = -1;     // stops in the middle of handshake byte n (from 0, counted
                                    // from power-on): never answers the host's strobe
    int32_t stall_after_start = -1; // as stall_at_byte, counted from the firmware start
    int32_t stall_after_reset = -1; // as stall_at_byte, counted from each reset, every time
    std::optional<uint8_t> status;  // status byte of every good reply instead of 0x20
    std::optional<uint8_t> answer;  // answer byte of the reset handshake instead of the real one
    bool no_ready_byte = false;     // the boot loader never announces itself
    bool refuse_start = false;      // the boot loader answers the start command wrongly
    // A slow device: ms until it answers each strobe, and until it shows
    // ready again after each byte.
    uint32_t answer_delay = 0;
    uint32_t ready_delay = 0;
    // ms after a reply's last data byte until it shows ready for the status byte.
    uint32_t status_delay = 0;
};

// The PortTalk driver and its service, as a scenario sets them up.
struct porttalk_config {
    enum class service_state { running, stopped, missing };
    service_state service = service_state::running;
    bool manager_access_denied = false; // opening the service manager fails with 5
    bool service_access_denied = false; // opening the service fails with 5
    bool copy_fails = false;            // the installed driver file is in use: copies fail (32)
    // The service still reads as missing after a successful create.
    bool service_stays_missing = false;
    // The driver's device fails its first n opens (with 2), as a driver still starting.
    uint32_t device_opens_refused = 0;
    std::string system_directory = "C:\\WINDOWS\\system32"; // "": the call fails
    std::string module_directory; // "": the real folder of the library's file
};

struct scenario {
    uint32_t platform = VELK_OS_PLATFORM_WIN32_NT;
    uint32_t process_id = 4711;
    uint32_t start_tick = 0x00010000;
    std::string log_file; // "": no log file; else every port access and OS call, one a line
    lpt_device_config lpt;
    porttalk_config porttalk;
    // Keys that no part of the world above knows, for the attached drivers.
    std::vector<std::pair<std::string, std::string>> driver_keys;
};

// Parses a scenario: one "key = value" a line, "#" starts a comment; the
// keys, for the port and for USB, are listed in README.md beside this file.
// Keys that no part of the world knows go to the attached drivers.
// Throws std::runtime_error naming the line.
scenario parse_scenario(std::string_view text);

// Reads and parses a scenario file; throws std::runtime_error.
scenario load_scenario_file(const std::string& path);

// One access of the port bus.
struct port_access {
    uint32_t tick;
    uint16_t port;
    bool write;
    uint8_t value;
    bool refused; // no port right: the instruction would have faulted
    bool operator==(const port_access&) const = default;
};

// The outcome of a control request sent to a virtual device.
struct sim_io {
    enum class kind { done, failed, pending };
    kind outcome = kind::done;
    uint32_t bytes = 0; // done: bytes placed in the output buffer
    uint32_t error = 0; // failed: the last error
};

// One open instance of a virtual driver's device.
class sim_device_file {
public:
    virtual ~sim_device_file() = default;
    // Carries one control request. A request that cannot end at once returns
    // kind::pending and is ended later with world::complete_request(request).
    virtual sim_io control(uint32_t code, const void* in, uint32_t in_size, void* out,
                           uint32_t out_size, uint64_t request) = 0;
    // The caller cancelled the pending request; the world ends it with 995.
    virtual void cancel(uint64_t /*request*/) {}
};

// A virtual kernel driver with its devices (the USB driver is one).
class sim_driver {
public:
    virtual ~sim_driver() = default;
    virtual bool serves(std::string_view device_name) const = 0;
    // Opens a device; nullptr with `error` set when there is none.
    virtual std::unique_ptr<sim_device_file> open(std::string_view device_name,
                                                  uint32_t& error) = 0;
    // Takes a scenario key meant for this driver; false when it is not.
    virtual bool configure(std::string_view /*key*/, std::string_view /*value*/) { return false; }
    // Back to the power-on state, before the scenario's keys are given.
    virtual void reset() {}
    // Lets pending requests progress up to virtual tick `until`.
    virtual void run_until(uint32_t /*until*/) {}
};

class world {
public:
    world();
    ~world();
    world(const world&) = delete;
    world& operator=(const world&) = delete;

    // Power-on state of the given scenario; the logs are cleared.
    void reset(const scenario& setup);
    const scenario& setup() const { return setup_; }

    // --- time ---
    uint32_t tick() const { return tick_; }
    void set_tick(uint32_t tick) { tick_ = tick; }
    const std::vector<uint32_t>& sleeps() const { return sleeps_; }

    // --- port bus ---
    const std::vector<port_access>& port_log() const { return port_log_; }
    void clear_port_log() { port_log_.clear(); }
    // Port accesses refused for lack of the port right.
    uint32_t refused_port_accesses() const { return refused_; }
    bool port_right_granted() const { return port_right_; }
    lpt_device_model* lpt_device() { return lpt_device_.get(); }

    // --- service manager, PortTalk and files ---
    // The OS calls made, one text each ("OpenSCManager", "CreateFile \\.\porttalk", ...).
    const std::vector<std::string>& os_calls() const { return os_calls_; }
    void clear_os_calls() { os_calls_.clear(); }
    bool service_exists() const { return service_exists_; }
    bool service_running() const { return service_running_; }
    // The parameters of the last CreateService that made the service.
    const std::vector<std::string>& service_registration() const { return registration_; }
    // Successful file copies: (source, destination). Destinations are virtual
    // and never written to disk.
    const std::vector<std::pair<std::string, std::string>>& copies() const { return copies_; }
    bool virtual_file_exists(const std::string& path) const { return files_.count(path) != 0; }
    // Handles of any kind still open.
    size_t open_handles() const { return objects_.size(); }
    size_t open_device_handles(std::string_view device_name) const;
    // The access and the flags asked for at the last open of the PortTalk device.
    uint32_t porttalk_open_access() const { return porttalk_access_; }
    uint32_t porttalk_open_flags() const { return porttalk_flags_; }

    // --- drivers ---
    void add_driver(std::unique_ptr<sim_driver> driver);
    // Ends a pending request: bytes moved, or an error other than 0.
    void complete_request(uint64_t request, uint32_t bytes, uint32_t error);

    // --- the OS services, as the sim backend's table calls them ---
    uint32_t os_tick_count();
    void os_sleep(uint32_t ms);
    uint32_t last_error() const { return last_error_; }
    void set_last_error(uint32_t code) { last_error_ = code; }
    uint8_t os_port_in(uint16_t port);
    void os_port_out(uint16_t port, uint8_t value);
    uint32_t os_system_directory(char* buffer, uint32_t size);
    uint32_t os_module_directory(char* buffer, uint32_t size);
    bool os_copy_file(const char* source, const char* destination, bool fail_if_exists);
    velk_os_handle os_open_sc_manager(uint32_t access);
    velk_os_handle os_create_service(velk_os_handle manager, const char* name,
                                     const char* display_name, uint32_t access,
                                     uint32_t service_type, uint32_t start_type,
                                     uint32_t error_control, const char* binary_path);
    velk_os_handle os_open_service(velk_os_handle manager, const char* name, uint32_t access);
    bool os_start_service(velk_os_handle service);
    bool os_query_service_status(velk_os_handle service, uint32_t* state);
    bool os_close_service_handle(velk_os_handle handle);
    velk_os_handle os_open_device(const char* name, uint32_t access, uint32_t flags);
    bool os_device_io_control(velk_os_handle device, uint32_t code, const void* in,
                              uint32_t in_size, void* out, uint32_t out_size,
                              uint32_t* bytes_returned, velk_os_overlapped* overlapped);
    bool os_get_overlapped_result(velk_os_handle device, velk_os_overlapped* overlapped,
                                  uint32_t* bytes_transferred, bool wait);
    bool os_cancel_io(velk_os_handle device);
    velk_os_handle os_create_event(bool manual_reset, bool initially_signalled);
    bool os_reset_event(velk_os_handle event);
    uint32_t os_wait_for_object(velk_os_handle event, uint32_t timeout_ms);
    bool os_close_handle(velk_os_handle handle);

private:
    enum class object_kind { manager, service, porttalk, device, event };
    struct object {
        object_kind kind;
        std::string name;
        std::unique_ptr<sim_device_file> file;
        bool manual_reset = false;
        bool signalled = false;
    };
    struct request {
        uint64_t device;
        velk_os_overlapped* overlapped;
        bool done = false;
        uint32_t bytes = 0;
        uint32_t error = 0;
    };

    velk_os_handle add_object(object item);
    object* find(velk_os_handle handle, object_kind kind);
    bool fail(uint32_t error);
    velk_os_handle fail_handle(uint32_t error);
    void call(std::string text);
    void signal(uint64_t event);
    void run_drivers(uint32_t until);
    std::string driver_destination() const;

    scenario setup_;
    uint32_t tick_ = 0;
    uint32_t last_error_ = 0;
    std::vector<uint32_t> sleeps_;
    std::vector<port_access> port_log_;
    uint32_t refused_ = 0;
    bool port_right_ = false;
    bool porttalk_map_open_ = false;
    uint32_t porttalk_access_ = 0;
    uint32_t porttalk_flags_ = 0;
    uint32_t porttalk_opens_refused_ = 0;
    std::unique_ptr<lpt_device_model> lpt_device_;
    std::vector<std::string> os_calls_;
    bool service_exists_ = false;
    bool service_running_ = false;
    std::vector<std::string> registration_;
    std::vector<std::pair<std::string, std::string>> copies_;
    std::set<std::string> files_;
    std::map<uint64_t, object> objects_;
    uint64_t next_object_ = 0x100;
    std::map<velk_os_overlapped*, request> requests_;
    std::map<uint64_t, velk_os_overlapped*> request_ids_;
    uint64_t next_request_ = 1;
    std::vector<std::unique_ptr<sim_driver>> drivers_;
    std::FILE* log_ = nullptr;
};

// The one world of this process (of this library, when loaded as the sim build).
world& the_world();

// Attaches the virtual USB driver and device model; defined beside them.
void attach_usb_drivers(world& w);

} // namespace velksim
