#include "velklib/os/sim/sim_world.h"

#include "velklib/os/sim/lpt_device_model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <dlfcn.h>

namespace velksim {

namespace {

constexpr const char* porttalk_device = "\\\\.\\porttalk";
constexpr const char* porttalk_service = "PortTalk";
constexpr uint32_t ioctl_allow_all = 0x9C402404;
constexpr uint32_t ioctl_enable_process = 0x9C40240C;

// Virtual time a wait without limit may use before the sim gives up on it.
constexpr uint32_t longest_wait = 60000;

// A handle is a plain number dressed as a pointer. It is a key into objects_ and must never be
// dereferenced.
uint64_t handle_id(velk_os_handle handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

velk_os_handle make_handle(uint64_t id) {
    return reinterpret_cast<velk_os_handle>(static_cast<uintptr_t>(id));
}

// Returns the length without the terminator on success, but the size needed with the terminator
// when the buffer is null or too small, and then writes nothing. "C:\WINDOWS\system32" has 19
// characters: a buffer of 20 gets the text and the result 19, a buffer of 19 stays untouched and
// the result is 20.
uint32_t copy_out(const std::string& text, char* buffer, uint32_t size) {
    const auto length = static_cast<uint32_t>(text.size());
    if (buffer == nullptr || length + 1 > size)
        return length + 1;
    std::memcpy(buffer, text.c_str(), length + 1);
    return length;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
    return text;
}

} // namespace

// --- the world ---

world::world() {
    // The drivers must be attached before reset(), which offers them the scenario's extra keys and
    // throws if none takes one. They get the world as an argument because this constructor runs
    // inside the_world(): calling that function again from here, or from a driver's reset() or
    // configure(), would re-enter the initialisation of its static, which is undefined.
    attach_usb_drivers(*this);
    scenario setup;
    if (const char* file = std::getenv("VELKSIM_SCENARIO"); file != nullptr && *file != '\0') {
        // A broken scenario must not pass as a device that is not there.
        try {
            setup = load_scenario_file(file);
            reset(setup);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "velksim: %s\n", error.what());
            std::abort();
        }
        return;
    }
    reset(setup);
}

world::~world() {
    if (log_ != nullptr)
        std::fclose(log_);
}

void world::reset(const scenario& setup) {
    if (log_ != nullptr) {
        std::fclose(log_);
        log_ = nullptr;
    }
    setup_ = setup;
    tick_ = setup.start_tick;
    last_error_ = 0;
    sleeps_.clear();
    port_log_.clear();
    refused_ = 0;
    port_right_ = false;
    porttalk_map_open_ = false;
    porttalk_access_ = 0;
    porttalk_flags_ = 0;
    porttalk_opens_refused_ = 0;
    lpt_device_ = setup.lpt.base != 0 ? std::make_unique<lpt_device_model>(setup.lpt) : nullptr;
    os_calls_.clear();
    using state = porttalk_config::service_state;
    service_exists_ = setup.porttalk.service != state::missing;
    service_running_ = setup.porttalk.service == state::running;
    registration_.clear();
    copies_.clear();
    files_.clear();
    if (service_exists_)
        files_.insert(driver_destination());
    objects_.clear();
    requests_.clear();
    request_ids_.clear();
    for (auto& driver : drivers_)
        driver->reset();
    for (const auto& [key, value] : setup.driver_keys) {
        bool taken = false;
        for (auto& driver : drivers_)
            taken = taken || driver->configure(key, value);
        if (!taken)
            throw std::runtime_error("unknown scenario key \"" + key + "\"");
    }
    if (!setup.log_file.empty()) {
        log_ = std::fopen(setup.log_file.c_str(), "w");
        if (log_ == nullptr)
            throw std::runtime_error("cannot write log file " + setup.log_file);
        // Line by line, so that a reader sees every access made so far.
        std::setvbuf(log_, nullptr, _IOLBF, 0);
    }
}

size_t world::open_device_handles(std::string_view device_name) const {
    size_t count = 0;
    for (const auto& [id, item] : objects_)
        if ((item.kind == object_kind::porttalk || item.kind == object_kind::device) &&
            item.name == device_name)
            ++count;
    return count;
}

void world::add_driver(std::unique_ptr<sim_driver> driver) {
    drivers_.push_back(std::move(driver));
}

std::string world::driver_destination() const {
    return setup_.porttalk.system_directory + "\\Drivers\\PortTalk.sys";
}

velk_os_handle world::add_object(object item) {
    // Numbers go up by 4 from 0x100 and are not reused, so a closed handle stays invalid and a
    // null handle matches nothing.
    const uint64_t id = next_object_;
    next_object_ += 4;
    objects_.emplace(id, std::move(item));
    return make_handle(id);
}

// The kind must match as well as the number, so a service handle passed where an event is expected
// counts as invalid. The pointer holds until that object is erased; adding others does not move
// it.
world::object* world::find(velk_os_handle handle, object_kind kind) {
    const auto found = objects_.find(handle_id(handle));
    if (found == objects_.end() || found->second.kind != kind)
        return nullptr;
    return &found->second;
}

// Returns false so that a caller can record the error and leave in one statement. Success leaves
// last_error_ as it was, so its value means something only after a failure.
bool world::fail(uint32_t error) {
    last_error_ = error;
    return false;
}

velk_os_handle world::fail_handle(uint32_t error) {
    last_error_ = error;
    return VELK_OS_INVALID_HANDLE;
}

// Callers come here before they check anything, so refused calls show up in the record too.
void world::call(std::string text) {
    if (log_ != nullptr)
        std::fprintf(log_, "call %s\n", text.c_str());
    os_calls_.push_back(std::move(text));
}

// A request without an event, or one whose event has been closed, finds nothing here and is passed
// over.
void world::signal(uint64_t event) {
    const auto found = objects_.find(event);
    if (found != objects_.end() && found->second.kind == object_kind::event)
        found->second.signalled = true;
}

void world::run_drivers(uint32_t until) {
    for (auto& driver : drivers_)
        driver->run_until(until);
}

// Goes from the request number to the overlapped record and from there to the state. A number that
// is unknown or already done is ignored, so a completion arriving after a cancel changes nothing.
// The entry stays in both maps until the result is collected, and the caller's overlapped record
// must live until this has written to it.
void world::complete_request(uint64_t id, uint32_t bytes, uint32_t error) {
    const auto found = request_ids_.find(id);
    if (found == request_ids_.end())
        return;
    request& pending = requests_.at(found->second);
    if (pending.done)
        return;
    pending.done = true;
    pending.bytes = bytes;
    pending.error = error;
    pending.overlapped->internal = error;
    pending.overlapped->internal_high = bytes;
    signal(handle_id(pending.overlapped->event));
}

// --- time ---

uint32_t world::os_tick_count() {
    return tick_++;
}

// Only moves the tick. Pending requests make no progress here, since drivers run only when a
// caller waits on an event or a request.
void world::os_sleep(uint32_t ms) {
    sleeps_.push_back(ms);
    tick_ += ms;
}

// --- port bus ---

uint8_t world::os_port_in(uint16_t port) {
    // The port right matters on NT alone; on another platform value each access is allowed.
    const bool allowed = setup_.platform != VELK_OS_PLATFORM_WIN32_NT || port_right_;
    uint8_t value = 0xFF; // an empty bus floats high
    // A refused read returns 0xFF just as an empty port does. What tells them apart is the refused
    // flag in the log, the counter and the last error.
    if (!allowed) {
        ++refused_;
        last_error_ = VELK_OS_ERROR_ACCESS_DENIED;
    } else if (lpt_device_ != nullptr && lpt_device_->claims(port)) {
        value = lpt_device_->in(port, tick_);
    }
    port_log_.push_back({tick_, port, false, value, !allowed});
    if (log_ != nullptr)
        std::fprintf(log_, "port %08" PRIX32 " in 0x%04X 0x%02X%s\n", tick_, port, value,
                     allowed ? "" : " refused");
    return value;
}

void world::os_port_out(uint16_t port, uint8_t value) {
    const bool allowed = setup_.platform != VELK_OS_PLATFORM_WIN32_NT || port_right_;
    // A refused write does not reach the device. A write to a port that the device does not claim
    // is logged and otherwise lost.
    if (!allowed) {
        ++refused_;
        last_error_ = VELK_OS_ERROR_ACCESS_DENIED;
    } else if (lpt_device_ != nullptr && lpt_device_->claims(port)) {
        lpt_device_->out(port, value, tick_);
    }
    port_log_.push_back({tick_, port, true, value, !allowed});
    if (log_ != nullptr)
        std::fprintf(log_, "port %08" PRIX32 " out 0x%04X 0x%02X%s\n", tick_, port, value,
                     allowed ? "" : " refused");
}

// --- files ---

uint32_t world::os_system_directory(char* buffer, uint32_t size) {
    if (setup_.porttalk.system_directory.empty()) {
        last_error_ = VELK_OS_ERROR_PATH_NOT_FOUND;
        return 0;
    }
    return copy_out(setup_.porttalk.system_directory, buffer, size);
}

uint32_t world::os_module_directory(char* buffer, uint32_t size) {
    std::string folder = setup_.porttalk.module_directory;
    if (folder.empty()) {
        Dl_info info{};
        // With no folder configured, asks the dynamic loader which file holds the_world, which is
        // the library or program this code was linked into. The name may be relative, so it is
        // made absolute before the folder is taken from it.
        if (dladdr(reinterpret_cast<const void*>(&the_world), &info) == 0 ||
            info.dli_fname == nullptr) {
            last_error_ = VELK_OS_ERROR_FILE_NOT_FOUND;
            return 0;
        }
        std::error_code error;
        folder = std::filesystem::absolute(info.dli_fname, error).parent_path().string();
    }
    // Callers can append a file name directly: "/opt/velk" is returned as "/opt/velk/".
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return copy_out(folder, buffer, size);
}

bool world::os_copy_file(const char* source, const char* destination, bool fail_if_exists) {
    call(std::string("CopyFile ") + source + " -> " + destination);
    // Tested first, so that a scenario with failing copies gives the same error whether or not the
    // source exists.
    if (setup_.porttalk.copy_fails)
        return fail(VELK_OS_ERROR_SHARING_VIOLATION);
    std::error_code error;
    // The source must be a real file on the host's disk, whereas the destination is only a name
    // entered in files_. os_start_service later looks for that name, spelt exactly as
    // driver_destination() builds it.
    if (!std::filesystem::is_regular_file(source, error))
        return fail(VELK_OS_ERROR_FILE_NOT_FOUND);
    if (fail_if_exists && files_.count(destination) != 0)
        return fail(80); // file exists
    files_.insert(destination);
    copies_.emplace_back(source, destination);
    return true;
}

// --- service manager ---

velk_os_handle world::os_open_sc_manager(uint32_t access) {
    call("OpenSCManager " + hex32(access));
    if (setup_.porttalk.manager_access_denied)
        return fail_handle(VELK_OS_ERROR_ACCESS_DENIED);
    return add_object({object_kind::manager, "", nullptr});
}

velk_os_handle world::os_create_service(velk_os_handle manager, const char* name,
                                        const char* display_name, uint32_t access,
                                        uint32_t service_type, uint32_t start_type,
                                        uint32_t error_control, const char* binary_path) {
    call(std::string("CreateService ") + name);
    if (find(manager, object_kind::manager) == nullptr)
        return fail_handle(VELK_OS_ERROR_INVALID_HANDLE);
    if (std::strcmp(name, porttalk_service) != 0)
        return fail_handle(VELK_OS_ERROR_ACCESS_DENIED);
    if (service_exists_)
        return fail_handle(VELK_OS_ERROR_SERVICE_EXISTS);
    // Order of the entries: name, display name, access, service type, start type, error control,
    // path. Access is kept as hex text, the other numbers as decimal.
    registration_ = {name,
                     display_name,
                     hex32(access),
                     std::to_string(service_type),
                     std::to_string(start_type),
                     std::to_string(error_control),
                     binary_path};
    // With service_stays_missing the caller still gets a valid handle, but opening or starting the
    // service afterwards reports that it does not exist. A service that is really made begins
    // stopped and has to be started.
    if (!setup_.porttalk.service_stays_missing) {
        service_exists_ = true;
        service_running_ = false;
    }
    return add_object({object_kind::service, name, nullptr});
}

velk_os_handle world::os_open_service(velk_os_handle manager, const char* name, uint32_t access) {
    call(std::string("OpenService ") + name + " " + hex32(access));
    if (find(manager, object_kind::manager) == nullptr)
        return fail_handle(VELK_OS_ERROR_INVALID_HANDLE);
    // Tested before existence, so a scenario that denies access hides whether the service is
    // there.
    if (setup_.porttalk.service_access_denied)
        return fail_handle(VELK_OS_ERROR_ACCESS_DENIED);
    if (std::strcmp(name, porttalk_service) != 0 || !service_exists_)
        return fail_handle(VELK_OS_ERROR_SERVICE_DOES_NOT_EXIST);
    return add_object({object_kind::service, name, nullptr});
}

bool world::os_start_service(velk_os_handle service) {
    call("StartService");
    if (find(service, object_kind::service) == nullptr)
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    // A valid handle does not prove that the service exists, because os_create_service also hands
    // one out under service_stays_missing.
    if (!service_exists_)
        return fail(VELK_OS_ERROR_SERVICE_DOES_NOT_EXIST);
    if (service_running_)
        return fail(VELK_OS_ERROR_SERVICE_ALREADY_RUNNING);
    // A kernel driver whose file is not in place does not load.
    if (files_.count(driver_destination()) == 0)
        return fail(VELK_OS_ERROR_FILE_NOT_FOUND);
    service_running_ = true;
    return true;
}

bool world::os_query_service_status(velk_os_handle service, uint32_t* state) {
    call("QueryServiceStatus");
    if (find(service, object_kind::service) == nullptr || state == nullptr)
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    *state = service_running_ ? VELK_OS_SERVICE_RUNNING : VELK_OS_SERVICE_STOPPED;
    return true;
}

bool world::os_close_service_handle(velk_os_handle handle) {
    call("CloseServiceHandle");
    // Takes manager and service handles alike. Each is an object of its own, so closing the
    // manager leaves service handles opened through it valid.
    if (find(handle, object_kind::manager) == nullptr &&
        find(handle, object_kind::service) == nullptr)
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    objects_.erase(handle_id(handle));
    return true;
}

// --- devices ---

velk_os_handle world::os_open_device(const char* name, uint32_t access, uint32_t flags) {
    call(std::string("CreateFile ") + name);
    if (std::strcmp(name, porttalk_device) == 0) {
        porttalk_access_ = access;
        porttalk_flags_ = flags;
        if (!service_running_)
            return fail_handle(VELK_OS_ERROR_FILE_NOT_FOUND);
        if (porttalk_opens_refused_ < setup_.porttalk.device_opens_refused) {
            ++porttalk_opens_refused_;
            return fail_handle(VELK_OS_ERROR_FILE_NOT_FOUND);
        }
        return add_object({object_kind::porttalk, name, nullptr});
    }
    for (auto& driver : drivers_) {
        if (!driver->serves(name))
            continue;
        uint32_t error = VELK_OS_ERROR_FILE_NOT_FOUND;
        std::unique_ptr<sim_device_file> file = driver->open(name, error);
        if (file == nullptr)
            return fail_handle(error);
        return add_object({object_kind::device, name, std::move(file)});
    }
    return fail_handle(VELK_OS_ERROR_FILE_NOT_FOUND);
}

// Carries out the request first and then reports it in one of two ways. Without an overlapped
// record the call waits and returns the final result; with one, the request is entered in both
// maps and its result is fetched through os_get_overlapped_result, even if it ended at once.
bool world::os_device_io_control(velk_os_handle device, uint32_t code, const void* in,
                                 uint32_t in_size, void* out, uint32_t out_size,
                                 uint32_t* bytes_returned, velk_os_overlapped* overlapped) {
    call("DeviceIoControl " + hex32(code));
    if (bytes_returned != nullptr)
        *bytes_returned = 0;
    sim_io io;
    uint64_t id = 0;
    if (find(device, object_kind::porttalk) != nullptr) {
        // The order of the two codes counts: the process request grants the right only if the map
        // was opened before. Sent the other way round, both calls succeed and the right is still
        // missing. Once granted, it lasts until reset(), even if the device is closed.
        if (code == ioctl_allow_all) {
            porttalk_map_open_ = true;
        } else if (code == ioctl_enable_process && in != nullptr && in_size >= 4) {
            const auto* bytes = static_cast<const uint8_t*>(in);
            // The process number arrives low byte first: 4711 is 0x1267 and comes as 67 12 00 00.
            // The top byte is cast before its shift so that a value of 0x80 or more does not run
            // into the sign of an int.
            const uint32_t process_id =
                bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
            // The map applies to the process named; only ours gets the right here.
            if (porttalk_map_open_ && process_id == setup_.process_id)
                port_right_ = true;
        } else {
            io = {sim_io::kind::failed, 0, VELK_OS_ERROR_INVALID_PARAMETER};
        }
    } else if (object* file = find(device, object_kind::device); file != nullptr) {
        // The driver gets the number to use later in complete_request. It must return pending
        // first: a completion made inside control() finds the number not yet registered and is
        // ignored.
        id = next_request_++;
        io = file->file->control(code, in, in_size, out, out_size, id);
    } else {
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    }

    // A request that fails at once is not registered, so its overlapped record is not written and
    // its event is not signalled.
    if (io.outcome == sim_io::kind::failed)
        return fail(io.error);
    if (overlapped == nullptr) {
        if (io.outcome == sim_io::kind::pending) {
            // Without a completion record the call waits for the request.
            velk_os_overlapped local{};
            requests_[&local] = {handle_id(device), &local};
            request_ids_[id] = &local;
            run_drivers(tick_ + longest_wait);
            // The state is copied and both entries are removed on each path, since the key is the
            // address of a local that is about to vanish. If the request is still not done, a
            // completion that comes later finds no number and is ignored.
            const request ended = requests_[&local];
            requests_.erase(&local);
            request_ids_.erase(id);
            if (!ended.done)
                return fail(VELK_OS_ERROR_IO_INCOMPLETE);
            if (ended.error != 0)
                return fail(ended.error);
            io.bytes = ended.bytes;
        }
        if (bytes_returned != nullptr)
            *bytes_returned = io.bytes;
        return true;
    }

    // PortTalk requests have no number yet. Real ones start at 1, so 0 can mean none.
    if (id == 0)
        id = next_request_++;
    // The caller may reuse a record whose last result was never collected. The old number goes
    // too, or a late completion of the old request would end the new one. The search relies on
    // both maps holding matching entries, so they must be changed together.
    if (const auto old = requests_.find(overlapped); old != requests_.end()) {
        request_ids_.erase(
            std::find_if(request_ids_.begin(), request_ids_.end(),
                         [&](const auto& entry) { return entry.second == overlapped; }));
        requests_.erase(old);
    }
    requests_[overlapped] = {handle_id(device), overlapped};
    request_ids_[id] = overlapped;
    if (io.outcome == sim_io::kind::pending) {
        overlapped->internal = VELK_OS_ERROR_IO_PENDING;
        overlapped->internal_high = 0;
        // Returning false with this error is the normal sign that the request is under way, not
        // that it was refused.
        return fail(VELK_OS_ERROR_IO_PENDING);
    }
    complete_request(id, io.bytes, 0);
    if (bytes_returned != nullptr)
        *bytes_returned = io.bytes;
    return true;
}

// Collects a result once: the entry is removed, so asking again for the same record fails with an
// invalid parameter. A request that is not done stays registered and can be asked for again. With
// wait set, the drivers get up to 60000 ms of virtual time to finish it.
bool world::os_get_overlapped_result(velk_os_handle /*device*/, velk_os_overlapped* overlapped,
                                     uint32_t* bytes_transferred, bool wait) {
    if (bytes_transferred != nullptr)
        *bytes_transferred = 0;
    auto found = requests_.find(overlapped);
    if (found == requests_.end())
        return fail(VELK_OS_ERROR_INVALID_PARAMETER);
    if (!found->second.done && wait)
        run_drivers(tick_ + longest_wait);
    if (!found->second.done)
        return fail(VELK_OS_ERROR_IO_INCOMPLETE);
    const request ended = found->second;
    for (auto id = request_ids_.begin(); id != request_ids_.end(); ++id) {
        if (id->second == overlapped) {
            request_ids_.erase(id);
            break;
        }
    }
    requests_.erase(found);
    if (bytes_transferred != nullptr)
        *bytes_transferred = ended.bytes;
    // The byte count has already been handed out here, so a request that ended in an error still
    // reports it.
    if (ended.error != 0)
        return fail(ended.error);
    return true;
}

bool world::os_cancel_io(velk_os_handle device) {
    call("CancelIo");
    object* file = find(device, object_kind::device);
    if (file == nullptr && find(device, object_kind::porttalk) == nullptr)
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    // Ends only the pending requests made through this handle, and succeeds even if there are
    // none. complete_request marks entries without erasing them, so the loop can go on, and the
    // caller still collects each cancelled request to see the abort error.
    for (auto& [id, overlapped] : request_ids_) {
        request& pending = requests_.at(overlapped);
        if (pending.device != handle_id(device) || pending.done)
            continue;
        // The driver is told first, so it can let go of the request before its record is
        // completed.
        if (file != nullptr)
            file->file->cancel(id);
        complete_request(id, 0, VELK_OS_ERROR_OPERATION_ABORTED);
    }
    return true;
}

velk_os_handle world::os_create_event(bool manual_reset, bool initially_signalled) {
    object event{object_kind::event, "", nullptr};
    event.manual_reset = manual_reset;
    event.signalled = initially_signalled;
    return add_object(std::move(event));
}

bool world::os_reset_event(velk_os_handle event) {
    object* item = find(event, object_kind::event);
    if (item == nullptr)
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    item->signalled = false;
    return true;
}

// An event that is already set returns at once without running the drivers. Otherwise they run up
// to the deadline and the event is tested once more; a timeout of 0 still gives them one run at
// the present tick.
uint32_t world::os_wait_for_object(velk_os_handle event, uint32_t timeout_ms) {
    if (find(event, object_kind::event) == nullptr) {
        last_error_ = VELK_OS_ERROR_INVALID_HANDLE;
        return VELK_OS_WAIT_FAILED;
    }
    const bool unlimited = timeout_ms == VELK_OS_INFINITE;
    const uint32_t until = tick_ + (unlimited ? longest_wait : timeout_ms);
    if (!find(event, object_kind::event)->signalled)
        run_drivers(until);
    // A driver may have closed handles; look the event up afresh.
    object* item = find(event, object_kind::event);
    if (item == nullptr) {
        last_error_ = VELK_OS_ERROR_INVALID_HANDLE;
        return VELK_OS_WAIT_FAILED;
    }
    if (item->signalled) {
        // An event without manual reset lets one wait through and is cleared by it.
        if (!item->manual_reset)
            item->signalled = false;
        return VELK_OS_WAIT_OBJECT_0;
    }
    if (unlimited) {
        // Nothing left that could signal it: waiting on would never end.
        last_error_ = VELK_OS_ERROR_IO_INCOMPLETE;
        return VELK_OS_WAIT_FAILED;
    }
    // Moves time on to the deadline unless it is already there or past it. The signed difference
    // copes with the counter wrapping: a wait of 0x20 from tick 0xFFFFFFF0 ends at 0x10, and the
    // difference is -32, so the tick is still moved.
    if (static_cast<int32_t>(tick_ - until) < 0)
        tick_ = until;
    return VELK_OS_WAIT_TIMEOUT;
}

// Service and manager handles are refused and must go to os_close_service_handle. Erasing a device
// object also destroys the driver's file object that it owns.
bool world::os_close_handle(velk_os_handle handle) {
    call("CloseHandle");
    const auto found = objects_.find(handle_id(handle));
    if (found == objects_.end() || found->second.kind == object_kind::manager ||
        found->second.kind == object_kind::service)
        return fail(VELK_OS_ERROR_INVALID_HANDLE);
    objects_.erase(found);
    return true;
}

world& the_world() {
    // Made at its first use, which the library's state makes before its own
    // parts (the backend's start-up), so the world goes after them.
    static world the_one_world;
    return the_one_world;
}

} // namespace velksim
