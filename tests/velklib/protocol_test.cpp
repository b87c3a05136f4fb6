// The exports and the parallel-port device protocol, in-process on the sim
// backend: what the caller sees, and what went over the port.

#include "sim_fixture.h"

#include "velklib/VelkLib.h"
#include "velklib/velk_protocol_values.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>

// Found by argument lookup: the record is a global C type.
static bool operator==(const velk_version_info& a, const velk_version_info& b) {
    // Comparing raw bytes equals comparing the fields only as long as the record has no padding
    // between or after its words.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// GoogleTest calls this when a comparison of two records fails, so the message shows the words in
// hex instead of a byte dump. The text is 46 characters long, well within the buffer.
static void PrintTo(const velk_version_info& v, std::ostream* out) {
    char text[96];
    std::snprintf(text, sizeof text, "{%08X %08X %08X %08X %08X}", v.boot_version, v.boot_crc,
                  v.firmware_version, v.firmware_crc, v.lock_bits);
    *out << text;
}

namespace {

constexpr uint16_t base = 0x378;
constexpr uint16_t data_port = base;
constexpr uint16_t control_port = base + 2;
constexpr uint16_t ecr_port = base + 0x402;

// What the simulated device reports by default, so a test that leaves its configuration alone can
// compare against this record.
const velk_version_info firmware_words = {0x00010004, 0x1B00C0DE, 0x00020007, 0x2F00C0DE,
                                          0x0000003F};
constexpr uint32_t loader_mark_word = 0xB0000104;

class ProtocolTest : public SimTest {
protected:
    void Start(const velksim::scenario& setup) { Reset(setup); }

    void StartDevice(const velksim::lpt_device_config& device) {
        velksim::scenario setup;
        setup.lpt = device;
        Reset(setup);
    }

    // While the boot loader runs, the reply differs from the firmware's in firmware_version alone.
    // The library tells the two states apart by the mark found there.
    static velk_version_info LoaderWords() {
        velk_version_info words = firmware_words;
        words.firmware_version = loader_mark_word;
        return words;
    }

    // What the engine does to read the device; stops at the first failure.
    void OpenAndReset() {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's own
        // checks still run after a failed open or reset.
        ASSERT_EQ(lpt_open(base, ""), 1);
        uint8_t reply = 0;
        ASSERT_EQ(reset_velk(1, &reply), 0);
    }
};

TEST_F(ProtocolTest, EngineReadSequenceReadsSerialAndVersionWords) {
    EXPECT_EQ(set_communication_type(0), 0);
    ASSERT_EQ(lpt_open(base, ""), 1);
    uint8_t reply = 0;
    EXPECT_EQ(reset_velk(1, &reply), 0);
    EXPECT_EQ(reply, velk::velk_answer_byte);
    uint32_t serial = 0;
    EXPECT_EQ(velk_serial(&serial), 1);
    EXPECT_EQ(serial, 0x00C0FFEEu);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info, firmware_words);
    EXPECT_EQ(Device().requests().size(), 2u); // firmware running: one version read
    // Emptied here so that the trace below holds the traffic of lpt_close alone: two writes, the
    // extended control register first, and no reads.
    World().clear_port_log();
    EXPECT_EQ(lpt_close(), 1);
    EXPECT_EQ(Trace(base), (std::vector<std::string>{"out +402 15", "out +2 CC"}));
    EXPECT_EQ(World().refused_port_accesses(), 0u);
}

TEST_F(ProtocolTest, RequestsCarryTheStandardCrc32) {
    const uint8_t check[] = "123456789";
    // 0xCBF43926 is the published check value of the standard CRC-32 for these nine digits.
    EXPECT_EQ(velk::crc32_compute(check, 9), 0xCBF43926u);

    // Zeroing the table makes the first request build it again. Entry 1 is then checked against
    // the known value for the reflected polynomial, which a table left at zero would fail.
    velk::library().crc32_table.fill(0); // as loaded: built at the first request
    OpenAndReset();
    uint32_t serial = 0;
    ASSERT_EQ(velk_serial(&serial), 1);
    EXPECT_EQ(velk::library().crc32_table[1], 0x77073096u);
    ASSERT_EQ(Device().requests().size(), 1u);
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto& request = Device().requests()[0];
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request.begin()));
    // The checksum covers the first 12 bytes and follows them at offsets 12 to 15, least
    // significant byte first. Checking the lowest and the highest byte is enough to pin that
    // order.
    const uint32_t crc = velksim::lpt_device_model::crc32(request.data(), 12);
    EXPECT_EQ(request[12], static_cast<uint8_t>(crc));
    EXPECT_EQ(request[15], static_cast<uint8_t>(crc >> 24));
    EXPECT_EQ(Device().crc_errors(), 0u);
}

TEST_F(ProtocolTest, CommunicationTypeIsStoredUnchecked) {
    EXPECT_EQ(set_communication_type(5), 5);
    EXPECT_EQ(velk::library().communication_type, 5);
    EXPECT_EQ(lpt_open(base, ""), 1); // 5 means the parallel port
    EXPECT_EQ(velk::library().lpt.base, base);
    EXPECT_EQ(set_communication_type(-7), -7);
}

TEST_F(ProtocolTest, OpenOnNtGrantsThenSleepsThenOpens) {
    ASSERT_EQ(lpt_open(base, ""), 1);
    EXPECT_EQ(World().os_calls(),
              (std::vector<std::string>{"CreateFile \\\\.\\porttalk", "DeviceIoControl 0x9C402404",
                                        "DeviceIoControl 0x9C40240C", "CloseHandle"}));
    EXPECT_TRUE(World().port_right_granted());
    EXPECT_EQ(World().sleeps(), (std::vector<uint32_t>{100}));
    // The port is first touched once the sleep is over.
    ASSERT_FALSE(World().port_log().empty());
    // A default scenario has the same start tick as the one SetUp used, so the difference is the
    // simulated time since the reset: exactly the 100 of the sleep.
    EXPECT_EQ(World().port_log().front().tick - velksim::scenario{}.start_tick, 100u);
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 5000u);
    EXPECT_EQ(Writes(ecr_port), (std::vector<uint8_t>{0x35}));
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(ProtocolTest, OpenOnOtherPlatformsNeedsNoDriverAndNoSleep) {
    velksim::scenario setup;
    setup.platform = VELK_OS_PLATFORM_WIN32_WINDOWS;
    // With the service missing and no driver file provided, any attempt to go through the driver
    // would show up as calls or as a failed open.
    setup.porttalk.service = velksim::porttalk_config::service_state::missing;
    Start(setup);
    ASSERT_EQ(lpt_open(base, ""), 1);
    EXPECT_TRUE(World().os_calls().empty());
    EXPECT_TRUE(World().sleeps().empty());
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 5000u);
}

TEST_F(ProtocolTest, FailedGrantSetsTheTimeoutAndTouchesNoPort) {
    velksim::scenario setup;
    setup.porttalk.service = velksim::porttalk_config::service_state::stopped;
    setup.porttalk.manager_access_denied = true;
    Start(setup);
    EXPECT_EQ(lpt_open(base, ""), 0);
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 5000u);
    // A base of 0 is how the library marks a closed link, so calls after a failed open are refused
    // before they reach a port.
    EXPECT_EQ(velk::library().lpt.base, 0);
    EXPECT_TRUE(World().port_log().empty());
    EXPECT_TRUE(World().sleeps().empty());
    EXPECT_EQ(World().open_handles(), 0u);
    // grant, install (the copy fails: no driver file next to the library), no second grant
    EXPECT_EQ(Calls("CreateFile"), 2u);
    EXPECT_EQ(Calls("CopyFile"), 1u);
}

TEST_F(ProtocolTest, OpenOnUsbIgnoresThePortAndTheTimeout) {
    set_communication_type(1);
    // An odd value put in beforehand shows that the USB path leaves this field alone, while
    // opening the parallel port would make it 5000.
    velk::library().lpt.first_byte_timeout = 1234;
    EXPECT_EQ(lpt_open(base, ""), 0); // no USB device listed
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 1234u);
    EXPECT_TRUE(World().port_log().empty());
    // Only the USB driver's names are tried: no PortTalk, no service manager.
    EXPECT_EQ(Calls("CreateFile \\\\.\\porttalk"), 0u);
    EXPECT_EQ(Calls("OpenSCManager"), 0u);
    EXPECT_EQ(Calls("CreateFile \\\\.\\velkusb-"), 255u);
    EXPECT_EQ(lpt_close(), 1);
}

TEST_F(ProtocolTest, OpenSucceedsWhereNoDeviceIsAndOnlyTheResetFindsOut) {
    velksim::lpt_device_config device;
    // The device sits at another address than the one opened. Opening does not talk to the device,
    // so it cannot notice.
    device.base = 0x278;
    StartDevice(device);
    ASSERT_EQ(lpt_open(base, ""), 1);
    uint8_t reply = 0x99;
    // The empty bus reads 0xFF: "ready", but no strobe is ever answered.
    EXPECT_EQ(reset_velk(1, &reply), -1);
    // The reply is written only when an answer byte has arrived, so the caller's 0x99 survives.
    EXPECT_EQ(reply, 0x99);
}

TEST_F(ProtocolTest, OpenWithBaseZeroFails) {
    EXPECT_EQ(lpt_open(0, ""), 0);
    EXPECT_EQ(velk::library().lpt.first_byte_timeout, 5000u);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(ProtocolTest, ResetWithoutCheckIsThePulseAndTheSleepOnly) {
    ASSERT_EQ(lpt_open(base, ""), 1);
    World().clear_port_log();
    uint8_t reply = 0x99;
    EXPECT_EQ(reset_velk(0, &reply), 0);
    EXPECT_EQ(reply, 0x99);
    EXPECT_EQ(Trace(base, true), (std::vector<std::string>{"out +2 00", "out +2 04"}));
    // The 100 comes from lpt_open, since clear_port_log does not touch the list of sleeps. The
    // reset itself adds the 1 and the 200.
    EXPECT_EQ(World().sleeps(), (std::vector<uint32_t>{100, 1, 200}));
}

// The results follow the order of the handshake: -1 when the check byte cannot be sent, -2 when no
// answer comes, -3 when the answer is the wrong one. Only the last case has a byte to hand over,
// so only there does the reply change from 0x99 to 0x42.
TEST_F(ProtocolTest, ResetHandshakeFailuresGiveTheStepThatFailed) {
    struct row {
        const char* name;
        velksim::lpt_device_config device;
        int32_t result;
        uint8_t reply;
    };
    velksim::lpt_device_config never_ready;
    never_ready.never_ready = true;
    velksim::lpt_device_config no_answer;
    no_answer.stall_at_byte = 1; // the check byte goes through, its answer never comes
    velksim::lpt_device_config wrong_answer;
    wrong_answer.answer = 0x42;
    for (const row& r :
         {row{"never ready", never_ready, -1, 0x99}, row{"no answer", no_answer, -2, 0x99},
          row{"wrong answer", wrong_answer, -3, 0x42}}) {
        SCOPED_TRACE(r.name);
        StartDevice(r.device);
        ASSERT_EQ(lpt_open(base, ""), 1);
        uint8_t reply = 0x99;
        EXPECT_EQ(reset_velk(1, &reply), r.result);
        EXPECT_EQ(reply, r.reply);
        // Every way out must drop the auto-feed line in the stored control value, or a failed read
        // would leave its mark on the next transfer.
        EXPECT_EQ(velk::library().lpt.control & velk::lpt_control_auto_feed, 0);
        lpt_close();
    }
}

// The status byte follows the data, so the output is filled before the library can know that the
// request failed. Callers have to go by the return value and not by whether the output changed.
TEST_F(ProtocolTest, StatusOtherThan0x20FailsWithTheDataAlreadyDelivered) {
    velksim::lpt_device_config device;
    device.status = 0x21;
    StartDevice(device);
    OpenAndReset();
    uint32_t serial = 0;
    EXPECT_EQ(velk_serial(&serial), 0);
    EXPECT_EQ(serial, 0x00C0FFEEu);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 0);
    EXPECT_EQ(info, firmware_words);
}

// Reset and both reads fail and leave the caller's values as they were, whereas closing a link
// that is not open counts as success.
TEST_F(ProtocolTest, ClosedLinkFailsWithoutTouchingThePorts) {
    uint8_t reply = 0x99;
    EXPECT_EQ(reset_velk(1, &reply), -1);
    uint32_t serial = 5;
    EXPECT_EQ(velk_serial(&serial), 0);
    EXPECT_EQ(serial, 5u);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 0);
    EXPECT_EQ(lpt_close(), 1);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(ProtocolTest, NullOutputPointersFailCleanly) {
    OpenAndReset();
    World().clear_port_log();
    // A null output is refused before any byte is sent, so the device is not left in the middle of
    // an exchange.
    EXPECT_EQ(velk_serial(nullptr), 0);
    EXPECT_EQ(velk_version_ex(nullptr), 0);
    EXPECT_TRUE(World().port_log().empty());
    EXPECT_EQ(reset_velk(1, nullptr), 0); // the handshake still runs
}

TEST_F(ProtocolTest, BootLoaderStartsTheFirmwareAndReadsAgain) {
    velksim::lpt_device_config device;
    device.boot_loader = true;
    StartDevice(device);
    OpenAndReset();
    World().clear_port_log();
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    EXPECT_EQ(info, firmware_words);
    EXPECT_TRUE(Device().running_firmware());
    // One request meets the loader's mark and leads to the start command; the second reads the
    // words again from the running firmware.
    EXPECT_EQ(Device().requests().size(), 2u);
    // The start command went out least significant byte first.
    const auto data = Writes(data_port);
    const std::vector<uint8_t> start = {0x53, 0x52, 0x55, 0x4E};
    // Finding the four bytes side by side means nothing else was written to the data port between
    // them. Read as one word, least significant byte first, they are 0x4E555253.
    EXPECT_NE(std::search(data.begin(), data.end(), start.begin(), start.end()), data.end());
}

TEST_F(ProtocolTest, FailedFirmwareStartKeepsTheBootLoaderWords) {
    struct row {
        const char* name;
        bool no_ready_byte;
        bool refuse_start;
    };
    for (const row& r : {row{"no ready byte", true, false}, row{"start refused", false, true}}) {
        SCOPED_TRACE(r.name);
        velksim::lpt_device_config device;
        device.boot_loader = true;
        device.no_ready_byte = r.no_ready_byte;
        device.refuse_start = r.refuse_start;
        StartDevice(device);
        OpenAndReset();
        // OpenAndReset has already reset the device, so only the difference counts the attempts at
        // starting the firmware.
        const uint32_t resets = Device().resets();
        velk_version_info info{};
        // The first read succeeded, so the call reports success although the firmware never
        // started. A caller can recognise this from the loader mark in firmware_version.
        EXPECT_EQ(velk_version_ex(&info), 1);
        EXPECT_EQ(info, LoaderWords());
        EXPECT_EQ(Device().resets() - resets, 5u); // five attempts
        EXPECT_EQ(Device().requests().size(), 1u);
        lpt_close();
    }
}

TEST_F(ProtocolTest, FirmwareStartResults) {
    struct row {
        const char* name;
        bool no_ready_byte;
        bool refuse_start;
        int32_t stall_after_start;
        int32_t result;
    };
    for (const row& r :
         {row{"started", false, false, -1, 0}, row{"no ready byte", true, false, -1, -1},
          row{"wrong answer", false, true, -1, -4}}) {
        SCOPED_TRACE(r.name);
        velksim::lpt_device_config device;
        device.boot_loader = true;
        device.no_ready_byte = r.no_ready_byte;
        device.refuse_start = r.refuse_start;
        StartDevice(device);
        ASSERT_EQ(lpt_open(base, ""), 1);
        EXPECT_EQ(velk::lpt_velk_start_firmware(), r.result);
        lpt_close();
    }
    // The ready byte (handshake 0 after the reset) comes, but the start
    // command's first byte (handshake 1) is never taken.
    velksim::lpt_device_config device;
    device.boot_loader = true;
    // This fault is counted from each reset and so hits every attempt, which gives five resets and
    // then the failure.
    device.stall_after_reset = 1;
    StartDevice(device);
    ASSERT_EQ(lpt_open(base, ""), 1);
    EXPECT_EQ(velk::lpt_velk_start_firmware(), -3);
    EXPECT_EQ(Device().resets(), 5u);
    lpt_close();
    // The same fault once only: the second attempt goes through.
    device.stall_after_reset = -1;
    // This one is counted over the device's whole run and so happens once: the first attempt
    // fails, the second succeeds, and two resets are seen.
    device.stall_at_byte = 1;
    StartDevice(device);
    ASSERT_EQ(lpt_open(base, ""), 1);
    EXPECT_EQ(velk::lpt_velk_start_firmware(), 0);
    EXPECT_EQ(Device().resets(), 2u);
    lpt_close();
}

TEST_F(ProtocolTest, FirmwareStartWaitsTwoSecondsForTheReadyByteInTenthsOfASecond) {
    velksim::lpt_device_config device;
    device.boot_loader = true;
    device.never_ready = true;
    StartDevice(device);
    ASSERT_EQ(lpt_open(base, ""), 1);
    World().clear_port_log();
    EXPECT_EQ(velk::lpt_velk_start_firmware(), -1);
    // Per attempt: the reset pulse (Initialize low), then one-byte reads, each
    // a run of status polls at consecutive ticks until its first handshake
    // runs out, until two seconds after the pulse have passed.
    struct attempt {
        uint32_t pulse = 0;
        std::vector<std::pair<uint32_t, uint32_t>> reads; // first and last poll
    };
    std::vector<attempt> attempts;
    for (const auto& a : World().port_log()) {
        // A write with the Initialize bit clear is the start of a reset pulse and opens a new
        // attempt. The write that ends the pulse has the bit set and is passed over.
        if (a.write && a.port == control_port && (a.value & 0x04) == 0) {
            attempts.push_back({a.tick, {}});
        } else if (!a.write && a.port == base + 1 && !attempts.empty()) {
            auto& reads = attempts.back().reads;
            // Polls within one read are at most one tick apart, so a larger gap starts a new read:
            // polls at 500 and 501 belong together, a poll at 503 does not.
            if (reads.empty() || a.tick > reads.back().second + 1)
                reads.push_back({a.tick, a.tick});
            else
                reads.back().second = a.tick;
        }
    }
    ASSERT_EQ(attempts.size(), 5u);
    for (const attempt& a : attempts) {
        ASSERT_FALSE(a.reads.empty());
        // Twenty reads of 100 ticks each make up the 2000 of the deadline.
        EXPECT_EQ(a.reads.size(), 20u);
        for (const auto& [first, last] : a.reads)
            EXPECT_EQ(last - first, 100u);
        // The last read began before the deadline, and none began after it.
        EXPECT_LT(a.reads.back().first - a.pulse, 2000u);
        EXPECT_GE(a.reads.back().second - a.pulse, 2000u);
    }
}

TEST_F(ProtocolTest, StatusByteMayComeUpToTheOpenTimeoutLate) {
    struct row {
        uint32_t status_delay;
        int32_t result;
    };
    // The open sets a timeout of 5000, so the two delays lie 500 on either side of it.
    for (const row& r : {row{4500, 1}, row{5500, 0}}) {
        SCOPED_TRACE(r.status_delay);
        velksim::lpt_device_config device;
        device.status_delay = r.status_delay;
        StartDevice(device);
        ASSERT_EQ(lpt_open(base, ""), 1);
        uint32_t serial = 0;
        EXPECT_EQ(velk_serial(&serial), r.result);
        EXPECT_EQ(serial, device.serial); // the data came in either case
        lpt_close();
    }
}

TEST_F(ProtocolTest, FirmwareStartWhoseSecondReadFailsStillSucceeds) {
    velksim::lpt_device_config device;
    device.boot_loader = true;
    // After the start: 16 request bytes, then the reply stops at its 11th data byte.
    device.stall_after_start = 16 + 10;
    StartDevice(device);
    OpenAndReset();
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 1);
    // Ten bytes of the second reply replaced those of the first: the low two
    // bytes of firmware_version come from the firmware, the rest from the loader.
    velk_version_info expected = LoaderWords();
    // Eight of the ten bytes fill boot_version and boot_crc, which are the same in both replies,
    // and the last two reach into firmware_version. The result is 0xB0000000 | 0x0007 =
    // 0xB0000007.
    expected.firmware_version = (loader_mark_word & 0xFFFF0000) | (0x00020007 & 0xFFFF);
    EXPECT_EQ(info, expected);
}

TEST_F(ProtocolTest, ChangingTheTypeLeavesTheOpenLinkOpen) {
    ASSERT_EQ(lpt_open(base, ""), 1);
    set_communication_type(1);
    // lpt_close acts on the link of the type selected at that moment. With USB selected it reports
    // success and leaves the parallel link open, so the type has to be set back before that link
    // can be closed.
    EXPECT_EQ(lpt_close(), 1);
    EXPECT_EQ(velk::library().lpt.base, base);
    set_communication_type(0);
    EXPECT_EQ(lpt_close(), 1);
    EXPECT_EQ(velk::library().lpt.base, 0);
    EXPECT_EQ(Writes(control_port).back(), 0xCC);
}

// With no USB device opened, each call fails as on a closed parallel link, and none falls back to
// the port.
TEST_F(ProtocolTest, UsbPathsReportNoDevice) {
    set_communication_type(1);
    uint8_t reply = 0x99;
    EXPECT_EQ(reset_velk(1, &reply), -1);
    EXPECT_EQ(reply, 0x99);
    uint32_t serial = 0;
    EXPECT_EQ(velk_serial(&serial), 0);
    velk_version_info info{};
    EXPECT_EQ(velk_version_ex(&info), 0);
    EXPECT_EQ(usb_u2l_open(), 0);
    usb_u2l_close();
    EXPECT_TRUE(World().port_log().empty());
}

} // namespace
