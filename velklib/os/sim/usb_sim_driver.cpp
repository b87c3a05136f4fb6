// The sim world's Velk USB kernel driver: device names, request records,
// control codes, pending requests and the request log. It decodes the
// records on its own, byte by byte, so that it checks what the library sends.

#include "velklib/os/sim/usb_sim.h"

#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

namespace velksim {

namespace {

constexpr std::string_view name_prefix = "\\\\.\\velkusb-";
// Six little-endian words. Word 0 is the timeout; the meaning of the others depends on the control
// code.
constexpr uint32_t record_size = 24;

// The driver's control codes.
constexpr uint32_t code_set_configuration = 0x222004;
constexpr uint32_t code_get_configuration = 0x222008;
constexpr uint32_t code_get_descriptor = 0x222024;
constexpr uint32_t code_bulk_write = 0x222029;
constexpr uint32_t code_bulk_read = 0x22202E;
constexpr uint32_t code_abort_endpoint = 0x22203C;
constexpr uint32_t code_claim_interface = 0x222054;
constexpr uint32_t code_release_interface = 0x222058;
constexpr uint32_t code_set_feature = 0x222014;
constexpr uint32_t code_clear_feature = 0x222018;
constexpr uint32_t code_vendor_write = 0x222030;
constexpr uint32_t code_vendor_read = 0x222034;

constexpr uint32_t error_invalid_parameter = 87;
constexpr uint32_t error_gen_failure = 31;
constexpr uint32_t error_not_supported = 50;
constexpr uint32_t error_aborted = 995;
constexpr uint32_t error_not_connected = 1167;
constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_access_denied = 5;

constexpr uint8_t out_endpoint = 0x02;
constexpr uint8_t in_endpoint = 0x82;

// Not owned. The driver's destructor clears it, so it does not outlive the driver it points to.
usb_driver* current_driver = nullptr;

// Reads byte by byte, so the record needs no alignment. The caller must have checked that the
// record is complete.
uint32_t word_at(const void* record, uint32_t offset) {
    const auto* b = static_cast<const uint8_t*>(record) + offset;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// 1 to 255 from "\\.\velkusb-NNNN" with exactly four digits; else 0.
int device_number(std::string_view name) {
    // The exact length is checked first, so the loop sees four characters and the number cannot
    // overflow. "0255" gives 255, while "0000" and "0256" end up as 0.
    if (name.size() != name_prefix.size() + 4 || name.substr(0, name_prefix.size()) != name_prefix)
        return 0;
    int number = 0;
    for (char c : name.substr(name_prefix.size())) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 255 ? number : 0;
}

[[noreturn]] void bad_value(std::string_view key, std::string_view value) {
    throw std::runtime_error("bad value \"" + std::string(value) + "\" for " + std::string(key));
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. The text is
// copied because strtoull needs a terminated string and a view has no terminator.
uint32_t number_value(std::string_view key, std::string_view value, uint64_t limit = 0xFFFFFFFF) {
    const std::string digits(trim(value));
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
    // The minus sign is tested by hand because strtoull accepts it and wraps the result into the
    // unsigned range. errno catches numbers too big for 64 bits, and the end pointer catches
    // trailing text.
    if (digits.empty() || digits[0] == '-' || errno != 0 || *end != '\0' || n > limit)
        bad_value(key, value);
    return static_cast<uint32_t>(n);
}

// Matches exactly: unlike number_value it does not trim blanks.
bool yes_no(std::string_view key, std::string_view value) {
    if (value == "yes")
        return true;
    if (value == "no")
        return false;
    bad_value(key, value);
}

// Separators are skipped wherever they stand, so "09 02", "09:02" and "0902" all give the bytes 09
// 02.
std::vector<uint8_t> hex_bytes(std::string_view key, std::string_view value) {
    std::vector<uint8_t> bytes;
    int nibbles = 0;
    uint8_t current = 0;
    for (char c : value) {
        if (c == ' ' || c == ',' || c == ':')
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            bad_value(key, value);
        // The cast drops the nibble from two digits ago, so current needs no clearing between
        // bytes. In "0902" it runs 00, 09, 90, 02 and is stored after the second and fourth digit.
        current = static_cast<uint8_t>(current << 4 | v);
        if (++nibbles % 2 == 0)
            bytes.push_back(current);
    }
    // Empty input is refused as well, because an empty configuration vector means that the
    // descriptor set decides.
    if (nibbles % 2 != 0 || bytes.empty())
        bad_value(key, value);
    return bytes;
}

} // namespace

// One open instance of a device name.
class usb_file : public sim_device_file {
public:
    // Both pointers are borrowed. The driver clears them through orphan() and device_gone() before
    // what they point to is destroyed.
    usb_file(usb_driver* driver, usb_device_model* device) : driver_(driver), device_(device) {}
    ~usb_file() override {
        if (driver_ != nullptr)
            driver_->file_closed(this);
    }

    sim_io control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                   uint64_t request) override;
    void cancel(uint64_t request) override;

    usb_device_model* device() const { return device_; }
    void orphan() { driver_ = nullptr; }
    void device_gone() { device_ = nullptr; }

private:
    sim_io fail(size_t entry, uint32_t error);
    sim_io done(size_t entry, uint32_t bytes);
    sim_io pend(size_t entry, uint64_t request, uint32_t code, uint32_t endpoint, void* out,
                uint32_t out_size, std::optional<uint32_t> due);

    usb_driver* driver_;
    usb_device_model* device_; // null once the device went away
    // Kept apart from the device, so that log entries still carry the number after the device went
    // away.
    int number_ = 0;
    // Claims belong to this handle; another handle on the same device needs its own.
    std::set<uint32_t> claimed_;

    friend class usb_driver;
};

// Entries are passed as indexes rather than references, because a growing log can move its
// entries. A request that fails here ends at the tick it arrived.
sim_io usb_file::fail(size_t entry, uint32_t error) {
    usb_log_entry& e = driver_->log_[entry];
    e.result = usb_log_entry::outcome::failed;
    e.error = error;
    e.ended = e.tick;
    return {sim_io::kind::failed, 0, error};
}

sim_io usb_file::done(size_t entry, uint32_t bytes) {
    usb_log_entry& e = driver_->log_[entry];
    e.result = usb_log_entry::outcome::done;
    e.moved = bytes;
    e.ended = e.tick;
    return {sim_io::kind::done, bytes, 0};
}

// The output pointer is kept until the request ends, so the caller's buffer must live that long.
// Without a due tick the request has no timeout; run_until then looks at the device's reply queue
// instead.
sim_io usb_file::pend(size_t entry, uint64_t request, uint32_t code, uint32_t endpoint, void* out,
                      uint32_t out_size, std::optional<uint32_t> due) {
    driver_->log_[entry].result = usb_log_entry::outcome::pending;
    driver_->pending_.push_back(
        {request, this, code, endpoint, out, out_size, due.value_or(0), due.has_value(), entry});
    return {sim_io::kind::pending, 0, 0};
}

// Each request is logged first, then checked, then dispatched by code. It ends at once through
// done() or fail(), or stays open through pend(). For a bulk write, the out buffer holds the data
// to send.
sim_io usb_file::control(uint32_t code, const void* in, uint32_t in_size, void* out,
                         uint32_t out_size, uint64_t request) {
    // Without a driver there is no log to write to either.
    if (driver_ == nullptr)
        return {sim_io::kind::failed, 0, error_not_connected};
    world& w = driver_->world_;
    usb_log_entry entry;
    entry.tick = w.tick();
    entry.device = number_;
    entry.code = code;
    entry.requested = out_size;
    // A record that is too short leaves the logged words at zero; the request is refused further
    // down.
    if (in != nullptr && in_size >= record_size) {
        for (uint32_t i = 0; i < 6; ++i)
            entry.record[i] = word_at(in, 4 * i);
        entry.endpoint = entry.record[1];
        entry.input.assign(static_cast<const uint8_t*>(in) + record_size,
                           static_cast<const uint8_t*>(in) + in_size);
    }
    if (code == code_bulk_write && out != nullptr)
        entry.data.assign(static_cast<const uint8_t*>(out),
                          static_cast<const uint8_t*>(out) + std::min<uint32_t>(out_size, 64));
    driver_->log_.push_back(std::move(entry));
    const size_t e = driver_->log_.size() - 1;

    if (device_ == nullptr)
        return fail(e, error_not_connected);
    // A null data buffer is fine with size 0, which is how a zero-length packet can arrive.
    if (in == nullptr || in_size < record_size || (out == nullptr && out_size != 0))
        return fail(e, error_invalid_parameter);
    const uint32_t timeout = word_at(in, 0);
    const uint32_t word1 = word_at(in, 4);
    const uint32_t word2 = word_at(in, 8);
    const uint32_t word4 = word_at(in, 16);

    switch (code) {
    case code_get_descriptor: {
        if (word4 != 0) // recipient: only the device's own descriptors
            return fail(e, error_gen_failure);
        // The request hangs until its own timeout and then ends with error 121 in run_until. A
        // timeout of 0 waits 5000 ticks.
        if (device_->silent_descriptors())
            return pend(e, request, code, 0, out, out_size, w.tick() + (timeout ? timeout : 5000));
        // Word 1 is the descriptor type and word 2 its index; the casts keep the low byte of both.
        auto bytes = device_->get_descriptor(static_cast<uint8_t>(word1),
                                             static_cast<uint8_t>(word2), out_size);
        if (!bytes)
            return fail(e, error_gen_failure);
        const auto n = static_cast<uint32_t>(std::min<size_t>(bytes->size(), out_size));
        // With nothing to copy, out may be null, which memcpy must not be given.
        if (n > 0)
            std::memcpy(out, bytes->data(), n);
        return done(e, n);
    }
    case code_set_configuration:
        if (!device_->set_configuration(word1))
            return fail(e, error_gen_failure);
        // A new configuration drops this handle's claims, so interface 0 must be claimed again
        // before bulk transfers work. Setting 0 drops them too.
        claimed_.clear();
        return done(e, 0);
    case code_get_configuration:
        // With at least one byte asked for, the earlier check has already ruled out a null buffer.
        if (out_size < 1)
            return fail(e, error_invalid_parameter);
        *static_cast<uint8_t*>(out) = device_->configuration();
        return done(e, 1);
    case code_claim_interface:
        // The device must be configured first, and interface 0 is the one that can be claimed.
        // Claiming it twice succeeds, but a single release then gives it up.
        if (device_->configuration() == 0 || word1 != 0)
            return fail(e, error_gen_failure);
        claimed_.insert(word1);
        return done(e, 0);
    case code_release_interface:
        if (claimed_.erase(word1) == 0)
            return fail(e, error_gen_failure);
        return done(e, 0);
    case code_abort_endpoint:
        if (device_->config().abort_fails)
            return fail(e, error_gen_failure);
        if (device_->config().abort_delay != 0) {
            // Taken now; the requests end when the device gets round to it.
            for (auto& p : driver_->pending_) {
                if (p.file != this || p.endpoint != word1)
                    continue;
                // The due tick takes the request out of reply handling: a reply that gets ready in
                // the meantime stays queued for a later read. With a delay of 30, an abort at tick
                // 100 ends the request at 130. Requests made after the abort are not touched.
                p.has_due = true;
                p.due = w.tick() + device_->config().abort_delay;
                p.due_error = error_aborted;
            }
            return done(e, 0);
        }
        // Ends this handle's requests on that endpoint before the abort itself returns; other
        // handles keep theirs.
        driver_->end_requests_of(this, word1, error_aborted, usb_log_entry::outcome::aborted);
        return done(e, 0);
    case code_bulk_write: {
        // The handle must have claimed interface 0 and the device must be configured, so set-up
        // runs in the order configuration, claim, transfer.
        if (word1 != out_endpoint || claimed_.count(0) == 0 || device_->configuration() == 0)
            return fail(e, error_invalid_parameter);
        device_->bulk_out(static_cast<const uint8_t*>(out), out_size, w.tick());
        const sim_io result = done(e, out_size);
        // The transfer that reaches the limit still succeeds, so its result is fixed before the
        // unplug. unplug() clears device_, which must not be used after it.
        if (device_->count_transfer())
            driver_->unplug(number_);
        return result;
    }
    case code_bulk_read: {
        if (word1 != in_endpoint || claimed_.count(0) == 0 || device_->configuration() == 0)
            return fail(e, error_invalid_parameter);
        // A reply that is already waiting is handed over without pending. It is taken whole:
        // reading the 36-byte version reply into a 16-byte buffer loses the other 20 bytes.
        if (auto reply = device_->take_reply(w.tick())) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(reply->size(), out_size));
            if (n > 0)
                std::memcpy(out, reply->data(), n);
            const sim_io result = done(e, n);
            if (device_->count_transfer())
                driver_->unplug(number_);
            return result;
        }
        // The record's timeout plays no part for bulk reads. The request waits for a reply, an
        // abort, a cancel or the loss of the device.
        return pend(e, request, code, word1, out, out_size, std::nullopt);
    }
    case code_set_feature:
    case code_clear_feature:
    case code_vendor_write:
        return done(e, 0); // taken; the device has nothing to do with them
    case code_vendor_read:
        return done(e, 0); // the device answers with no data
    default:
        return fail(e, error_not_supported);
    }
}

// An id that is no longer pending changes nothing, so cancelling a request that has just ended
// does no harm.
void usb_file::cancel(uint64_t request) {
    if (driver_ == nullptr)
        return;
    // The world ends the request itself; only the driver's record goes.
    auto& pending = driver_->pending_;
    for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].id != request)
            continue;
        usb_log_entry& e = driver_->log_[pending[i].log_index];
        e.result = usb_log_entry::outcome::aborted;
        e.error = error_aborted;
        e.ended = driver_->world_.tick();
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// --- the driver ---

usb_driver::usb_driver(world& w) : world_(w) {}

usb_driver::~usb_driver() {
    // The files belong to whoever opened them and can outlive the driver. Once orphaned, their
    // destructors and calls no longer reach into it.
    for (usb_file* file : files_)
        file->orphan();
    // A newer driver may have taken the place already, and its pointer must stay.
    if (current_driver == this)
        current_driver = nullptr;
}

// Checks the prefix alone. A name with a bad number is still served, and open() then reports error
// 2.
bool usb_driver::serves(std::string_view device_name) const {
    return device_name.substr(0, name_prefix.size()) == name_prefix;
}

std::unique_ptr<sim_device_file> usb_driver::open(std::string_view device_name, uint32_t& error) {
    // Recorded before the lookup, so failed attempts show as well.
    opens_.emplace_back(device_name);
    const int number = device_number(device_name);
    usb_device_model* model = number != 0 ? device(number) : nullptr;
    if (model == nullptr) {
        error = error_file_not_found;
        return nullptr;
    }
    if (!model->count_open()) {
        error = error_access_denied;
        return nullptr;
    }
    auto file = std::make_unique<usb_file>(this, model);
    file->number_ = number;
    // The caller owns the file. This plain pointer stays valid because the file's destructor calls
    // file_closed(), which removes it.
    files_.push_back(file.get());
    return file;
}

size_t usb_driver::open_files() const {
    return files_.size();
}

void usb_driver::file_closed(usb_file* file) {
    // A handle closed with requests in flight drops them: the library never
    // does that, and their completion records may be gone by now.
    for (size_t i = pending_.size(); i-- > 0;) {
        if (pending_[i].file != file)
            continue;
        usb_log_entry& e = log_[pending_[i].log_index];
        e.result = usb_log_entry::outcome::aborted;
        e.error = error_aborted;
        e.ended = world_.tick();
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

// Works on a copy, so the caller's config keeps vendor 0 while the model gets the default. The
// returned reference holds until reset(), even when more devices are attached, because the models
// are allocated one by one.
usb_device_model& usb_driver::attach(const usb_device_config& config) {
    if (config.number < 1 || config.number > 255)
        throw std::invalid_argument("a USB device number runs from 1 to 255");
    // Only attached devices occupy a number, so one that was unplugged can be replaced under the
    // same number.
    if (device(config.number) != nullptr)
        throw std::invalid_argument("USB device number " + std::to_string(config.number) +
                                    " is taken");
    usb_device_config c = config;
    if (c.vendor == 0)
        c.vendor = DefaultUsbVendorId;
    devices_.push_back(std::make_unique<usb_device_model>(c));
    return *devices_.back();
}

usb_device_model* usb_driver::device(int number) {
    for (auto& d : devices_)
        if (d->attached() && d->number() == number)
            return d.get();
    return nullptr;
}

// The order matters. Detaching first makes a repeated unplug do nothing. Pending requests are
// matched through their file's device, so they must end before device_gone() clears that pointer.
// The model itself stays in devices_, so references to it and its counters remain usable.
void usb_driver::unplug(int number) {
    usb_device_model* model = device(number);
    if (model == nullptr)
        return;
    model->detach();
    // Runs backwards because end_request erases the element, which would shift the ones not yet
    // visited.
    for (size_t i = pending_.size(); i-- > 0;)
        if (pending_[i].file->device() == model)
            end_request(i, 0, error_not_connected, usb_log_entry::outcome::failed);
    for (usb_file* file : files_)
        if (file->device() == model)
            file->device_gone();
}

std::vector<usb_log_entry> usb_driver::bulk_log() const {
    std::vector<usb_log_entry> bulk;
    for (const auto& e : log_)
        if (e.code == code_bulk_write || e.code == code_bulk_read)
            bulk.push_back(e);
    return bulk;
}

void usb_driver::end_request(size_t index, uint32_t bytes, uint32_t error,
                             usb_log_entry::outcome result) {
    // A copy, because erasing the element would leave a reference pointing at another request or
    // past the end. The world is told last, when the request has left pending_ and its log entry
    // is final.
    const pending_request p = pending_[index];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    usb_log_entry& e = log_[p.log_index];
    e.result = result;
    e.moved = bytes;
    e.error = error;
    e.ended = world_.tick();
    world_.complete_request(p.id, bytes, error);
}

// Without an endpoint, the requests of the file on all endpoints end.
void usb_driver::end_requests_of(usb_file* file, std::optional<uint32_t> endpoint, uint32_t error,
                                 usb_log_entry::outcome result) {
    for (size_t i = pending_.size(); i-- > 0;)
        if (pending_[i].file == file && (!endpoint || pending_[i].endpoint == *endpoint))
            end_request(i, 0, error, result);
}

void usb_driver::run_until(uint32_t until) {
    // Ends the requests due by `until` in time order, moving the clock to each.
    for (;;) {
        std::optional<size_t> next;
        uint32_t next_tick = 0;
        for (size_t i = 0; i < pending_.size(); ++i) {
            const pending_request& p = pending_[i];
            std::optional<uint32_t> due;
            // A due tick takes priority over a reply. Reads without one become due when the first
            // queued reply of their device is ready.
            if (p.has_due)
                due = p.due;
            else if (p.code == code_bulk_read && p.file->device() != nullptr)
                due = p.file->device()->next_reply_tick();
            // Signed differences survive the wrap of the tick counter: with until 10 and a due
            // tick of 0xFFFFFFF0 the result is 26, so the request counts as due.
            if (!due || static_cast<int32_t>(until - *due) < 0)
                continue;
            // The strict comparison lets the older request win a tie. Two reads on one device both
            // see the same first reply, and the older one gets it.
            if (!next || static_cast<int32_t>(next_tick - *due) > 0) {
                next = i;
                next_tick = *due;
            }
        }
        if (!next)
            return;
        // The clock never moves back; a request that is overdue ends at the present tick.
        if (static_cast<int32_t>(next_tick - world_.tick()) > 0)
            world_.set_tick(next_tick);
        pending_request& p = pending_[*next];
        if (p.has_due) {
            end_request(*next, 0, p.due_error,
                        p.due_error == error_aborted ? usb_log_entry::outcome::aborted
                                                     : usb_log_entry::outcome::failed);
            continue;
        }
        // Fetched before end_request, which erases the element p refers to.
        usb_device_model* model = p.file->device();
        // The request was chosen because this reply is ready by next_tick, which the clock has now
        // reached, so the result is used without a test.
        auto reply = model->take_reply(world_.tick());
        const auto n = static_cast<uint32_t>(std::min<size_t>(reply->size(), p.out_size));
        if (n > 0)
            std::memcpy(p.out, reply->data(), n);
        end_request(*next, n, 0, usb_log_entry::outcome::done);
        // This can end further pending requests, which is why the outer loop searches the whole
        // list again after each step.
        if (model->count_transfer())
            unplug(model->number());
    }
}

void usb_driver::reset() {
    // Open files stay with the world's handles until it drops them.
    for (usb_file* file : files_)
        file->device_gone();
    // Dropped without telling the world, unlike the requests ended by unplug().
    pending_.clear();
    // The files had to let go of their devices first, since this destroys the models. References
    // from attach() end here too.
    devices_.clear();
    log_.clear();
    opens_.clear();
}

bool usb_driver::configure(std::string_view key, std::string_view value) {
    if (key.substr(0, 4) != "usb.")
        return false;
    if (key == "usb.device") {
        usb_device_config config;
        config.number = static_cast<int>(number_value(key, value, 255));
        if (config.number == 0)
            bad_value(key, value);
        attach(config);
        return true;
    }
    if (devices_.empty())
        throw std::runtime_error(std::string(key) + " before usb.device");
    usb_device_model& model = *devices_.back();
    usb_device_config& c = model.config();
    if (key == "usb.vendor") {
        c.vendor = static_cast<uint16_t>(number_value(key, value, 0xFFFF));
    } else if (key == "usb.product") {
        c.product = static_cast<uint16_t>(number_value(key, value, 0xFFFF));
    } else if (key == "usb.serial") {
        c.serial = number_value(key, value);
    } else if (key == "usb.version") {
        uint32_t words[5];
        std::string_view rest = value;
        for (int i = 0; i < 5; ++i) {
            const auto comma = rest.find(',');
            if ((comma == std::string_view::npos) != (i == 4))
                bad_value(key, value);
            words[i] = number_value(key, rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        c.version = {words[0], words[1], words[2], words[3], words[4]};
    } else if (key == "usb.loader_firmware_version") {
        c.loader_firmware_version = number_value(key, value);
    } else if (key == "usb.boot_loader") {
        c.boot_loader = yes_no(key, value);
        model.restart(); // comes up again in the mode given
    } else if (key == "usb.refuse_start") {
        c.refuse_start = yes_no(key, value);
    } else if (key == "usb.descriptors") {
        using set = usb_device_config::descriptor_set;
        static const std::pair<std::string_view, set> sets[] = {
            {"good", set::good},
            {"short_device", set::short_device},
            {"no_configurations", set::no_configurations},
            {"nine_configurations", set::nine_configurations},
            {"short_first_request", set::short_first_request},
            {"short_total", set::short_total},
            {"bad_extra_length", set::bad_extra_length},
            {"silent", set::silent},
        };
        const auto found = std::find_if(std::begin(sets), std::end(sets),
                                        [&](const auto& s) { return s.first == value; });
        if (found == std::end(sets))
            bad_value(key, value);
        c.descriptors = found->second;
    } else if (key == "usb.configuration") {
        c.configuration = hex_bytes(key, value);
    } else if (key == "usb.configurations") {
        c.configurations = static_cast<uint8_t>(number_value(key, value, 255));
    } else if (key == "usb.stalled_configuration") {
        c.stalled_configuration = static_cast<uint8_t>(number_value(key, value, 255));
    } else if (key == "usb.abort") {
        c.abort_fails = value == "fails";
        c.abort_delay = 0;
        if (value.substr(0, 5) == "late:")
            c.abort_delay = number_value(key, value.substr(5));
        else if (value != "fails" && value != "at_once")
            bad_value(key, value);
    } else if (key == "usb.reply_delay") {
        if (value == "never")
            c.reply_delay.reset();
        else
            c.reply_delay = number_value(key, value);
    } else if (key == "usb.reply_length") {
        c.reply_length = number_value(key, value);
    } else if (key == "usb.unplug_after") {
        c.unplug_after = number_value(key, value);
    } else if (key == "usb.opens_allowed") {
        c.opens_allowed = number_value(key, value);
    } else {
        return false;
    }
    return true;
}

usb_driver& the_usb_driver() {
    if (current_driver == nullptr)
        the_world(); // attaches the driver
    return *current_driver;
}

void attach_usb_drivers(world& w) {
    auto driver = std::make_unique<usb_driver>(w);
    // The pointer is taken before the move, which leaves the local one empty. With several worlds,
    // the latest driver attached is the one the_usb_driver() returns.
    current_driver = driver.get();
    w.add_driver(std::move(driver));
}

} // namespace velksim
