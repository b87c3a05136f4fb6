// The Velk USB driver's requests over libusb-1.0.

#include "velklib/os/linux/usb_libusb.h"

#include "Settings.h"
#include "velklib/usb_driver_requests.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace velk_linux_usb {

namespace {

using velk::usb_driver_request;

constexpr uint16_t velk_product_id = 0x0002;

struct in_flight;

} // namespace

struct device_file {
    libusb_device_handle* handle = nullptr; // null once the carrier shut down
    // The interfaces claimed on it, given back when the file is closed.
    std::bitset<256> claimed;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<in_flight*> transfers;
};

namespace {

// One bulk request in flight.
struct in_flight {
    device_file* file = nullptr;
    libusb_transfer* transfer = nullptr;
    uint8_t endpoint = 0;
    velk_os_overlapped* overlapped = nullptr;
    complete_function complete = nullptr;
    // For a caller without a completion record.
    bool done = false;
    uint32_t error = 0;
    uint32_t bytes = 0;
};

struct carrier {
    std::mutex mutex; // the context, the numbers and the file list
    libusb_context* context = nullptr;
    std::thread events;
    std::atomic<bool> stopping{false};
    std::array<libusb_device*, velk::usb_last_device_number + 1> numbers{};
    // The number opened last: a scan tries the names in ascending order, so
    // a number not above it starts a new scan (or opens a listed device).
    int last_number = velk::usb_last_device_number;
    std::vector<device_file*> files;
    // Turns of the event thread, begun and ended, for settle().
    std::mutex turns_mutex;
    std::condition_variable turn_changed;
    uint64_t turns_begun = 0;
    uint64_t turns_ended = 0;
};

// Bulk requests submitted and not yet ended, over all files.
std::atomic<int> requests_in_flight{0};

// Made at the first open; shutdown() empties it, end() removes it. Never
// destroyed at exit on its own, where its event thread may still run.
carrier* instance = nullptr;
bool ended = false; // end() ran: no USB from here on

void run_events(carrier* c, libusb_context* context) {
    while (!c->stopping.load()) {
        {
            std::lock_guard lock(c->turns_mutex);
            ++c->turns_begun;
        }
        c->turn_changed.notify_all();
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(context, &tv, nullptr);
        {
            std::lock_guard lock(c->turns_mutex);
            ++c->turns_ended;
        }
        c->turn_changed.notify_all();
    }
    c->turn_changed.notify_all();
}

// Starts libusb and the event thread; false when there is no USB here. The
// carrier counts as running only once both have started: a thread that
// cannot start (an exception) leaves it stopped, for the next open to try.
bool start(carrier& c) {
    if (c.context != nullptr)
        return true;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return false;
    std::unique_ptr<libusb_context, decltype(&libusb_exit)> started(context, libusb_exit);
    c.stopping = false;
    c.events = std::thread(run_events, &c, context);
    // From here the carrier owns the context, till shutdown().
    c.context = started.release();
    return true;
}

// 1 to 255 from "\\.\velkusb-NNNN"; else 0.
int number_of(const char* name) {
    const size_t prefix = sizeof velk::usb_device_name_prefix - 1;
    if (name == nullptr || std::strncmp(name, velk::usb_device_name_prefix, prefix) != 0 ||
        std::strlen(name) != prefix + 4)
        return 0;
    int number = 0;
    for (const char* p = name + prefix; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        number = number * 10 + (*p - '0');
    }
    return number >= velk::usb_first_device_number && number <= velk::usb_last_device_number
               ? number
               : 0;
}

// Where a device sits: its bus, then its port path.
std::vector<uint8_t> place_of(libusb_device* device) {
    std::vector<uint8_t> place(9);
    place[0] = libusb_get_bus_number(device);
    const int depth = libusb_get_port_numbers(device, place.data() + 1, 8);
    place.resize(1 + static_cast<size_t>(std::max(depth, 0)));
    place.push_back(libusb_get_device_address(device));
    return place;
}

// Numbers the attached Velk devices: those gone give up their number, new
// ones take the lowest free numbers.
void refresh(carrier& c) {
    libusb_device** listed = nullptr;
    const ssize_t count = libusb_get_device_list(c.context, &listed);
    if (count < 0)
        return;
    // Goes with its references on every way out; the numbers hold their own.
    const auto free_list = [](libusb_device** l) { libusb_free_device_list(l, 1); };
    const std::unique_ptr<libusb_device*[], decltype(free_list)> list(listed, free_list);
    const uint16_t vendor = ReadUsbVendorId();
    std::vector<libusb_device*> attached;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor &&
            d.idProduct == velk_product_id)
            attached.push_back(list[i]);
    }
    for (auto& slot : c.numbers) {
        if (slot != nullptr &&
            std::find(attached.begin(), attached.end(), slot) == attached.end()) {
            libusb_unref_device(slot);
            slot = nullptr;
        }
    }
    std::vector<libusb_device*> fresh;
    for (libusb_device* d : attached)
        if (std::find(c.numbers.begin(), c.numbers.end(), d) == c.numbers.end())
            fresh.push_back(d);
    std::sort(fresh.begin(), fresh.end(),
              [](libusb_device* a, libusb_device* b) { return place_of(a) < place_of(b); });
    size_t next = velk::usb_first_device_number;
    for (libusb_device* d : fresh) {
        while (next < c.numbers.size() && c.numbers[next] != nullptr)
            ++next;
        if (next >= c.numbers.size())
            break; // more than 255 Velk devices: the rest stay unnumbered
        c.numbers[next] = libusb_ref_device(d);
    }
}

void store_result(velk_os_overlapped* overlapped, uint32_t error, uint32_t bytes) {
    std::atomic_ref<uintptr_t>(overlapped->internal_high).store(bytes, std::memory_order_relaxed);
    std::atomic_ref<uintptr_t>(overlapped->internal).store(error, std::memory_order_release);
}

void LIBUSB_CALL transfer_ended(libusb_transfer* transfer) {
    auto* request = static_cast<in_flight*>(transfer->user_data);
    const uint32_t error = error_of_status(transfer->status);
    const auto bytes = static_cast<uint32_t>(std::max(transfer->actual_length, 0));
    device_file* file = request->file;
    velk_os_overlapped* overlapped = request->overlapped;
    const complete_function complete = request->complete;
    {
        // Out of the list before it is freed, so that no abort or cancel
        // can reach it; the file's waiters are told under the same lock, as
        // a closing file goes as soon as its list is empty.
        std::lock_guard lock(file->mutex);
        file->transfers.erase(std::find(file->transfers.begin(), file->transfers.end(), request));
        libusb_free_transfer(transfer);
        if (overlapped != nullptr) {
            delete request;
        } else {
            request->done = true;
            request->error = error;
            request->bytes = bytes;
        }
        file->ended.notify_all();
    }
    // Once the result is in, the caller may free the record and its event.
    if (overlapped != nullptr)
        complete(overlapped, error, bytes);
    // Last: settle() passes over a request no longer counted, so the count
    // drops only once its result is in.
    --requests_in_flight;
}

bool succeed(uint32_t* bytes_returned, velk_os_overlapped* overlapped, complete_function complete,
             uint32_t bytes) {
    if (bytes_returned != nullptr)
        *bytes_returned = bytes;
    if (overlapped != nullptr)
        complete(overlapped, 0, bytes);
    return true;
}

bool fail(uint32_t& error, uint32_t code) {
    error = code;
    return false;
}

bool bulk(device_file* file, uint8_t endpoint, bool write, void* data, uint32_t size,
          uint32_t* bytes_returned, velk_os_overlapped* overlapped, complete_function complete,
          uint32_t& error) {
    if (((endpoint & LIBUSB_ENDPOINT_IN) != 0) == write ||
        size > static_cast<uint32_t>(INT32_MAX) || (data == nullptr && size != 0))
        return fail(error, VELK_OS_ERROR_INVALID_PARAMETER);
    // Both are ours until the submission succeeds; then the transfer and a
    // request with a completion record are the event thread's to free.
    std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(
        libusb_alloc_transfer(0), libusb_free_transfer);
    if (!transfer)
        return fail(error, VELK_OS_ERROR_NOT_ENOUGH_MEMORY);
    auto request = std::make_unique<in_flight>();
    request->file = file;
    request->transfer = transfer.get();
    request->endpoint = endpoint;
    request->overlapped = overlapped;
    request->complete = complete;
    // No timeout of libusb's own: the caller bounds its wait and aborts.
    libusb_fill_bulk_transfer(transfer.get(), file->handle, endpoint, static_cast<uint8_t*>(data),
                              static_cast<int>(size), transfer_ended, request.get(), 0);

    std::unique_lock lock(file->mutex);
    file->transfers.push_back(request.get());
    // Nothing below throws: the record reads pending only for a request
    // that is submitted or failed at once.
    if (overlapped != nullptr)
        store_result(overlapped, VELK_OS_ERROR_IO_PENDING, 0);
    ++requests_in_flight;
    if (const int r = libusb_submit_transfer(transfer.get()); r != 0) {
        --requests_in_flight;
        file->transfers.pop_back();
        lock.unlock();
        if (overlapped != nullptr)
            store_result(overlapped, error_of(r), 0);
        return fail(error, error_of(r));
    }
    std::ignore = transfer.release();
    if (overlapped != nullptr) {
        std::ignore = request.release();
        return fail(error, VELK_OS_ERROR_IO_PENDING);
    }

    // Without a completion record the call waits for the request.
    file->ended.wait(lock, [&request] { return request->done; });
    const uint32_t result = request->error;
    const uint32_t bytes = request->bytes;
    lock.unlock();
    if (result != 0)
        return fail(error, result);
    if (bytes_returned != nullptr)
        *bytes_returned = bytes;
    return true;
}

// A control transfer on the default pipe; the bytes moved or a libusb error.
int control_transfer(device_file* file, uint8_t request_type, uint8_t request, uint32_t value,
                     uint32_t index, uint8_t* data, uint32_t size, uint32_t timeout) {
    if (size > 0xFFFF)
        return LIBUSB_ERROR_INVALID_PARAM;
    return libusb_control_transfer(file->handle, request_type, request,
                                   static_cast<uint16_t>(value), static_cast<uint16_t>(index), data,
                                   static_cast<uint16_t>(size), timeout);
}

} // namespace

uint32_t error_of(int libusb_error) {
    switch (libusb_error) {
    case LIBUSB_SUCCESS:
        return VELK_OS_ERROR_SUCCESS;
    case LIBUSB_ERROR_INVALID_PARAM:
        return VELK_OS_ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_ACCESS:
        return VELK_OS_ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
        return VELK_OS_ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND:
        return VELK_OS_ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
        return VELK_OS_ERROR_SHARING_VIOLATION;
    case LIBUSB_ERROR_TIMEOUT:
        return VELK_OS_ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return VELK_OS_ERROR_INSUFFICIENT_BUFFER;
    case LIBUSB_ERROR_INTERRUPTED:
        return VELK_OS_ERROR_OPERATION_ABORTED;
    case LIBUSB_ERROR_NO_MEM:
        return VELK_OS_ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return VELK_OS_ERROR_NOT_SUPPORTED;
    default: // LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE (a stall), LIBUSB_ERROR_OTHER
        return VELK_OS_ERROR_GEN_FAILURE;
    }
}

uint32_t error_of_status(int transfer_status) {
    switch (transfer_status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return VELK_OS_ERROR_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return VELK_OS_ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return VELK_OS_ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return VELK_OS_ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_OVERFLOW:
        return VELK_OS_ERROR_INSUFFICIENT_BUFFER;
    default: // LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_STALL
        return VELK_OS_ERROR_GEN_FAILURE;
    }
}

bool serves(const char* name) {
    return name != nullptr && std::strncmp(name, velk::usb_device_name_prefix,
                                           sizeof velk::usb_device_name_prefix - 1) == 0;
}

file_ptr open(const char* name, uint32_t& error) {
    const int number = number_of(name);
    if (number == 0) {
        error = VELK_OS_ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (ended) {
        error = VELK_OS_ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (instance == nullptr)
        instance = new carrier;
    carrier& c = *instance;
    std::lock_guard lock(c.mutex);
    if (!start(c)) {
        error = VELK_OS_ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // The settings and libusb's device list are read once per scan, not at
    // each of its 255 names.
    if (number <= c.last_number)
        refresh(c);
    c.last_number = number;
    libusb_device* device = c.numbers[static_cast<size_t>(number)];
    if (device == nullptr) {
        error = VELK_OS_ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    libusb_device_handle* opened = nullptr;
    if (const int r = libusb_open(device, &opened); r != 0) {
        error = r == LIBUSB_ERROR_NO_DEVICE ? uint32_t{VELK_OS_ERROR_FILE_NOT_FOUND} : error_of(r);
        return nullptr;
    }
    std::unique_ptr<libusb_device_handle, decltype(&libusb_close)> handle(opened, libusb_close);
    auto file = std::make_unique<device_file>();
    c.files.push_back(file.get());
    file->handle = handle.release();
    return file_ptr(file.release());
}

void file_closer::operator()(device_file* file) const noexcept {
    close(file);
}

bool control(device_file* file, uint32_t code, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* bytes_returned, velk_os_overlapped* overlapped,
             complete_function complete, uint32_t& error) {
    if (bytes_returned != nullptr)
        *bytes_returned = 0;
    if (file == nullptr)
        return fail(error, VELK_OS_ERROR_INVALID_HANDLE);
    if (file->handle == nullptr)
        return fail(error, VELK_OS_ERROR_DEVICE_NOT_CONNECTED);
    if (in == nullptr || in_size < usb_driver_request::wire_size || (out == nullptr && out_size))
        return fail(error, VELK_OS_ERROR_INVALID_PARAMETER);
    const usb_driver_request r = usb_driver_request::from_wire(static_cast<const uint8_t*>(in));
    auto* data = static_cast<uint8_t*>(out);
    // What follows the record: the data of a host-to-device control transfer.
    auto* tail =
        const_cast<uint8_t*>(static_cast<const uint8_t*>(in)) + usb_driver_request::wire_size;
    const uint32_t tail_size = in_size - usb_driver_request::wire_size;

    int result = 0;
    velk::usb_control_setup setup;
    switch (code) {
    case velk::usb_ioctl_bulk_write:
    case velk::usb_ioctl_bulk_read:
        return bulk(file, velk::usb_decode_bulk(r).endpoint, code == velk::usb_ioctl_bulk_write,
                    out, out_size, bytes_returned, overlapped, complete, error);
    case velk::usb_ioctl_abort_endpoint: {
        const uint8_t endpoint = velk::usb_decode_abort(r);
        std::lock_guard lock(file->mutex);
        for (in_flight* t : file->transfers)
            if (t->endpoint == endpoint)
                libusb_cancel_transfer(t->transfer);
        break;
    }
    case velk::usb_ioctl_claim_interface:
    case velk::usb_ioctl_release_interface: {
        const uint32_t number = velk::usb_decode_interface(r);
        const bool claim = code == velk::usb_ioctl_claim_interface;
        result = claim ? libusb_claim_interface(file->handle, static_cast<int>(number))
                       : libusb_release_interface(file->handle, static_cast<int>(number));
        if (result == 0 && number < file->claimed.size())
            file->claimed.set(number, claim);
        break;
    }
    default:
        if (!velk::usb_decode_control(code, r, setup))
            return fail(error, VELK_OS_ERROR_NOT_SUPPORTED);
        if (code == velk::usb_ioctl_set_configuration) {
            // libusb's own calls, which keep its view of the device right.
            result = libusb_set_configuration(file->handle, static_cast<int>(setup.value));
        } else if (code == velk::usb_ioctl_set_interface) {
            result = libusb_set_interface_alt_setting(file->handle, static_cast<int>(setup.index),
                                                      static_cast<int>(setup.value));
        } else if (code == velk::usb_ioctl_get_configuration) {
            int value = 0;
            if (out_size < 1)
                return fail(error, VELK_OS_ERROR_INVALID_PARAMETER);
            result = libusb_get_configuration(file->handle, &value);
            if (result == 0) {
                data[0] = static_cast<uint8_t>(value);
                result = 1;
            }
        } else {
            const bool read = (setup.request_type & LIBUSB_ENDPOINT_IN) != 0;
            result = control_transfer(file, static_cast<uint8_t>(setup.request_type),
                                      static_cast<uint8_t>(setup.request), setup.value, setup.index,
                                      read ? data : tail, read ? out_size : tail_size, r.timeout);
            // A request that sends data reports no bytes returned.
            if (!read && result >= 0)
                result = 0;
        }
        break;
    }
    if (result < 0)
        return fail(error, error_of(result));
    return succeed(bytes_returned, overlapped, complete, static_cast<uint32_t>(result));
}

void settle() {
    if (requests_in_flight.load() == 0 || !instance)
        return;
    carrier& c = *instance;
    if (c.context == nullptr || c.stopping.load())
        return;
    // A turn that begins after this point polls with every answer already
    // there in view; it is woken at once, not left to its own time-out.
    std::unique_lock lock(c.turns_mutex);
    const uint64_t turn = c.turns_begun + 1;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto stopping = [&c] { return c.stopping.load(); };
    lock.unlock();
    libusb_interrupt_event_handler(c.context);
    lock.lock();
    if (!c.turn_changed.wait_until(lock, bound,
                                   [&] { return c.turns_begun >= turn || stopping(); }))
        return;
    lock.unlock();
    libusb_interrupt_event_handler(c.context);
    lock.lock();
    c.turn_changed.wait_until(lock, bound, [&] { return c.turns_ended >= turn || stopping(); });
}

void cancel(device_file* file) {
    if (file == nullptr)
        return;
    std::lock_guard lock(file->mutex);
    for (in_flight* t : file->transfers)
        libusb_cancel_transfer(t->transfer);
}

namespace {

// Cancels the file's transfers, waits until their callbacks have run and
// closes its device. A file's own close first gives back the interfaces
// still claimed on it (its release may have failed on the way); the end of
// all USB access only closes the devices, as the end of the process would.
void close_device(device_file* file, bool give_back) {
    if (file->handle == nullptr)
        return;
    {
        std::unique_lock lock(file->mutex);
        for (in_flight* t : file->transfers)
            libusb_cancel_transfer(t->transfer);
        file->ended.wait(lock, [file] { return file->transfers.empty(); });
    }
    for (size_t number = 0; give_back && number < file->claimed.size(); ++number)
        if (file->claimed.test(number))
            libusb_release_interface(file->handle, static_cast<int>(number));
    file->claimed.reset();
    libusb_close(file->handle);
    file->handle = nullptr;
}

} // namespace

void close(device_file* file) noexcept {
    if (file == nullptr)
        return;
    if (instance) {
        std::lock_guard lock(instance->mutex);
        auto& files = instance->files;
        files.erase(std::remove(files.begin(), files.end(), file), files.end());
    }
    close_device(file, true);
    delete file;
}

void shutdown() {
    if (!instance)
        return;
    carrier& c = *instance;
    std::lock_guard lock(c.mutex);
    if (c.context == nullptr)
        return;
    for (device_file* file : c.files)
        close_device(file, false);
    c.files.clear();
    c.stopping = true;
    libusb_interrupt_event_handler(c.context);
    c.events.join();
    for (auto& slot : c.numbers) {
        if (slot != nullptr)
            libusb_unref_device(slot);
        slot = nullptr;
    }
    c.last_number = velk::usb_last_device_number;
    libusb_exit(c.context);
    c.context = nullptr;
}

void end() {
    shutdown();
    delete instance;
    instance = nullptr;
    ended = true;
}

} // namespace velk_linux_usb
