// The scenario format of the sim world: one "key = value" a line (see
// parse_scenario in sim_world.h).

#include "velklib/os/sim/sim_world.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velksim {

namespace {

// The result is a view into the caller's text and owns nothing, so it must not outlive that text.
// A carriage return counts as blank, which lets lines ending in CR LF parse like the others. Text
// that is all blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Lines count from 1. Because the call never returns, parse_yes_no can end in it without a value,
// and the other parsers go on after it as if the input were good.
[[noreturn]] void bad_line(int line, const std::string& what) {
    throw std::runtime_error("scenario line " + std::to_string(line) + ": " + what);
}

// Base 0 lets strtoull choose by prefix: "16" and "0x10" both give 16, while "010" is octal and
// gives 8. The limit is the largest value accepted, and callers pass no more than their target
// type holds, so their casts lose nothing: with 0xFF, 255 passes and 256 is an error.
uint64_t parse_number(std::string_view text, int line, uint64_t limit) {
    text = trim(text);
    const std::string digits(text);
    // Without this test an empty text would pass as 0, since strtoull then converts nothing and
    // leaves end at the terminator.
    if (digits.empty())
        bad_line(line, "number expected");
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
    // The test on end refuses trailing text such as "12ms". The minus sign needs its own test
    // because strtoull accepts it and wraps the value, so a huge negative number could come out
    // small enough to pass the limit.
    if (errno != 0 || *end != '\0' || digits[0] == '-' || value > limit)
        bad_line(line, "bad number \"" + digits + "\"");
    return value;
}

bool parse_yes_no(std::string_view text, int line) {
    if (text == "yes")
        return true;
    if (text == "no")
        return false;
    bad_line(line, "yes or no expected");
}

// Changes just the field that the fault names, so several lpt.fault lines add up. The first colon
// parts name and argument: "stall_at:12" sets stall_at_byte to 12. Without a colon the argument is
// empty, and a fault that takes a number ends in "number expected".
void parse_fault(lpt_device_config& lpt, std::string_view fault, int line) {
    const auto colon = fault.find(':');
    const std::string_view name = trim(fault.substr(0, colon));
    const std::string_view argument =
        colon == std::string_view::npos ? std::string_view{} : fault.substr(colon + 1);
    // Takes back the faults of earlier lines, while those on later lines still apply. The delays
    // have keys of their own and stay as they are. A new fault field must be cleared here too.
    if (name == "none") {
        lpt.never_ready = false;
        lpt.stall_at_byte = -1;
        lpt.stall_after_start = -1;
        lpt.stall_after_reset = -1;
        lpt.status.reset();
        lpt.answer.reset();
        lpt.no_ready_byte = false;
        lpt.refuse_start = false;
    } else if (name == "never_ready")
        lpt.never_ready = true;
    else if (name == "no_ready_byte")
        lpt.no_ready_byte = true;
    else if (name == "refuse_start")
        lpt.refuse_start = true;
    else if (name == "stall_at")
        lpt.stall_at_byte = static_cast<int32_t>(parse_number(argument, line, 0x7FFFFFFF));
    else if (name == "stall_after_start")
        lpt.stall_after_start = static_cast<int32_t>(parse_number(argument, line, 0x7FFFFFFF));
    else if (name == "stall_after_reset")
        lpt.stall_after_reset = static_cast<int32_t>(parse_number(argument, line, 0x7FFFFFFF));
    else if (name == "status")
        lpt.status = static_cast<uint8_t>(parse_number(argument, line, 0xFF));
    else if (name == "answer")
        lpt.answer = static_cast<uint8_t>(parse_number(argument, line, 0xFF));
    else
        bad_line(line, "unknown fault \"" + std::string(name) + "\"");
}

} // namespace

// Starts from the defaults of the scenario struct, so an absent key keeps its default and empty
// text gives the default world. A repeated key takes its last value, except that lpt.fault lines
// add up and driver keys are all kept.
scenario parse_scenario(std::string_view text) {
    scenario result;
    int line_number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so that the number in an error
        // matches the line in the file.
        ++line_number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The comment is cut off before the line is split, so no value can hold a "#", not even a
        // path.
        const auto hash = line.find('#');
        if (hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        // The first equals sign splits the line, so "log = a=b.txt" gives the value "a=b.txt".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            bad_line(line_number, "key = value expected");
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        const int n = line_number;

        if (key == "platform") {
            if (value == "nt")
                result.platform = VELK_OS_PLATFORM_WIN32_NT;
            else if (value == "win9x")
                result.platform = VELK_OS_PLATFORM_WIN32_WINDOWS;
            else
                result.platform = static_cast<uint32_t>(parse_number(value, n, 0xFFFFFFFF));
        } else if (key == "process_id") {
            result.process_id = static_cast<uint32_t>(parse_number(value, n, 0xFFFFFFFF));
        } else if (key == "tick") {
            result.start_tick = static_cast<uint32_t>(parse_number(value, n, 0xFFFFFFFF));
        } else if (key == "log") {
            result.log_file = std::string(value);
        } else if (key == "lpt.base") {
            // "none" and 0 mean the same: world::reset builds no device model for base 0.
            result.lpt.base =
                value == "none" ? 0 : static_cast<uint16_t>(parse_number(value, n, 0xFFFF));
        } else if (key == "lpt.serial") {
            result.lpt.serial = static_cast<uint32_t>(parse_number(value, n, 0xFFFFFFFF));
        } else if (key == "lpt.version") {
            uint32_t words[5];
            std::string_view rest = value;
            for (int i = 0; i < 5; ++i) {
                const auto comma = rest.find(',');
                // A comma must follow each of the first four words and none may follow the fifth.
                // "1,2,3" fails at i = 2, where the comma is missing, and "1,2,3,4,5,6" fails at i
                // = 4, where there is one too many.
                if ((comma == std::string_view::npos) != (i == 4))
                    bad_line(n, "five words expected");
                words[i] =
                    static_cast<uint32_t>(parse_number(rest.substr(0, comma), n, 0xFFFFFFFF));
                rest =
                    comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
            result.lpt.version = {words[0], words[1], words[2], words[3], words[4]};
        } else if (key == "lpt.loader_firmware_version") {
            result.lpt.loader_firmware_version =
                static_cast<uint32_t>(parse_number(value, n, 0xFFFFFFFF));
        } else if (key == "lpt.boot_loader") {
            result.lpt.boot_loader = parse_yes_no(value, n);
        } else if (key == "lpt.control") {
            result.lpt.control_at_power_on = static_cast<uint8_t>(parse_number(value, n, 0xFF));
        } else if (key == "lpt.ecr") {
            result.lpt.ecr_at_power_on = static_cast<uint8_t>(parse_number(value, n, 0xFF));
        } else if (key == "lpt.answer_delay") {
            result.lpt.answer_delay = static_cast<uint32_t>(parse_number(value, n, 0x7FFFFFFF));
        } else if (key == "lpt.ready_delay") {
            result.lpt.ready_delay = static_cast<uint32_t>(parse_number(value, n, 0x7FFFFFFF));
        } else if (key == "lpt.status_delay") {
            result.lpt.status_delay = static_cast<uint32_t>(parse_number(value, n, 0x7FFFFFFF));
        } else if (key == "lpt.fault") {
            parse_fault(result.lpt, value, n);
        } else if (key == "porttalk.service") {
            using state = porttalk_config::service_state;
            if (value == "running")
                result.porttalk.service = state::running;
            else if (value == "stopped")
                result.porttalk.service = state::stopped;
            else if (value == "missing")
                result.porttalk.service = state::missing;
            else
                bad_line(n, "running, stopped or missing expected");
        } else if (key == "porttalk.manager") {
            // The flag may be set before the value is checked, because bad_line throws and the
            // half-built result is dropped. The next two keys work the same way.
            result.porttalk.manager_access_denied = value == "denied";
            if (value != "ok" && value != "denied")
                bad_line(n, "ok or denied expected");
        } else if (key == "porttalk.service_access") {
            result.porttalk.service_access_denied = value == "denied";
            if (value != "ok" && value != "denied")
                bad_line(n, "ok or denied expected");
        } else if (key == "porttalk.copy") {
            result.porttalk.copy_fails = value == "fails";
            if (value != "ok" && value != "fails")
                bad_line(n, "ok or fails expected");
        } else if (key == "porttalk.service_stays_missing") {
            result.porttalk.service_stays_missing = parse_yes_no(value, n);
        } else if (key == "porttalk.device_opens_refused") {
            result.porttalk.device_opens_refused =
                static_cast<uint32_t>(parse_number(value, n, 0x7FFFFFFF));
        } else if (key == "porttalk.system_directory") {
            result.porttalk.system_directory = std::string(value);
        } else if (key == "porttalk.module_directory") {
            result.porttalk.module_directory = std::string(value);
        } else {
            // An unknown key is no error yet. world::reset offers it to the attached drivers, in
            // file order, and throws if none takes it, by then without a line number.
            result.driver_keys.emplace_back(std::string(key), std::string(value));
        }
    }
    return result;
}

scenario load_scenario_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read scenario file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return parse_scenario(text.str());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

} // namespace velksim
