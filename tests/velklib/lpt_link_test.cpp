// The parallel-port link at register level, against the device model.

#include "sim_fixture.h"

#include "velklib/velk_protocol_values.h"

#include <array>

namespace {

using velk::lpt_link;

constexpr uint16_t base = 0x378;
constexpr uint16_t data_port = base;
constexpr uint16_t status_port = base + 1;
constexpr uint16_t control_port = base + 2;
constexpr uint16_t ecr_port = base + 0x402;

class LptLinkTest : public SimTest {
protected:
    void SetUp() override { Start({}); }

    // A world on a platform without port protection, the device at `base`.
    void Start(velksim::lpt_device_config device) {
        velksim::scenario setup;
        setup.platform = VELK_OS_PLATFORM_WIN32_WINDOWS;
        setup.lpt = device;
        Reset(setup);
    }

    void OpenAndClearLog() {
        ASSERT_EQ(link.open(nullptr, nullptr, base, nullptr), 1);
        World().clear_port_log();
    }

    lpt_link link;
};

struct counting_callback : velk::lpt_callback {
    explicit counting_callback(int32_t after = -1) : cancel_after(after) {}
    int32_t poll() override {
        ++polls;
        return cancel_after >= 0 && polls > cancel_after ? 1 : 0;
    }
    int32_t cancel_after;
    int32_t polls = 0;
};

TEST_F(LptLinkTest, OpenSavesRegistersSetsByteModeAndDrivesInitOnly) {
    EXPECT_EQ(link.open(nullptr, nullptr, 0xABCD0000u | base, nullptr), 1);
    EXPECT_EQ(link.base, base); // only the low 16 bits
    EXPECT_EQ(Trace(base),
              (std::vector<std::string>{"in +402 15", "in +2 CC", "out +402 35", "out +2 04"}));
    EXPECT_EQ(link.saved_ecr, 0x15);
    EXPECT_EQ(link.saved_control, 0xCC);
    EXPECT_EQ(link.control, 0x04);
}

TEST_F(LptLinkTest, OpenModeKeepsLowEcrBitsAndTakesTopThreeOfMode) {
    EXPECT_EQ(link.open_mode(nullptr, nullptr, base, 0xFF, nullptr), 1);
    EXPECT_EQ(Writes(ecr_port), (std::vector<uint8_t>{0xF5}));
}

TEST_F(LptLinkTest, CloseRestoresEcrThenControlAndSecondCloseDoesNothing) {
    OpenAndClearLog();
    EXPECT_EQ(link.close(), 1);
    EXPECT_EQ(Trace(base), (std::vector<std::string>{"out +402 15", "out +2 CC"}));
    EXPECT_EQ(link.base, 0);
    World().clear_port_log();
    EXPECT_EQ(link.close(), 1);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(LptLinkTest, ReopenSavesRegistersAsTheFirstOpenLeftThem) {
    ASSERT_EQ(link.open(nullptr, nullptr, base, nullptr), 1);
    ASSERT_EQ(link.open(nullptr, nullptr, base, nullptr), 1);
    World().clear_port_log();
    link.close();
    EXPECT_EQ(Trace(base), (std::vector<std::string>{"out +402 35", "out +2 04"}));
}

TEST_F(LptLinkTest, DestructionRestoresAnOpenPort) {
    {
        lpt_link scoped;
        ASSERT_EQ(scoped.open(nullptr, nullptr, base, nullptr), 1);
        World().clear_port_log();
    }
    EXPECT_EQ(Trace(base), (std::vector<std::string>{"out +402 15", "out +2 CC"}));
}

TEST_F(LptLinkTest, BaseZeroAndAClosedLinkNeverTouchThePorts) {
    EXPECT_EQ(link.open(nullptr, nullptr, 0x10000, nullptr), 0); // low 16 bits are 0
    EXPECT_EQ(link.base, 0);
    uint8_t byte = 0x77;
    uint32_t code = 99;
    EXPECT_EQ(link.write_byte(1, 10), 0);
    EXPECT_EQ(link.read_byte(&byte, 10), 0);
    EXPECT_EQ(link.write_ex(&code, &byte, 1, 10), 0);
    EXPECT_EQ(code, velk::lpt_status_timed_out);
    EXPECT_EQ(link.read_ex(&code, &byte, 1, 10), 0);
    link.pulse_reset();
    EXPECT_EQ(byte, 0x77);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(LptLinkTest, OpenWithBaseZeroLeavesAnOpenLinkAsItWas) {
    OpenAndClearLog();
    EXPECT_EQ(link.open(nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(link.base, base);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(LptLinkTest, WriteHandshakesEachByteInOrder) {
    OpenAndClearLog();
    // The check byte: the firmware answers it, so both directions are seen.
    ASSERT_EQ(link.write_byte(velk::velk_check_byte, velk::lpt_default_timeout), 1);
    EXPECT_EQ(Trace(base, true), (std::vector<std::string>{"out +2 04", "out +2 05", "out +0 A5",
                                                           "out +2 07", "out +2 05"}));
    EXPECT_EQ(link.control, 0x05); // after a write: bit 0 set, bit 5 clear, bit 1 clear

    World().clear_port_log();
    uint8_t answer = 0;
    ASSERT_EQ(link.read_byte(&answer, velk::lpt_default_timeout), 1);
    EXPECT_EQ(answer, velk::velk_answer_byte);
    EXPECT_EQ(Trace(base, true),
              (std::vector<std::string>{"out +2 25", "out +2 24", "out +2 26", "out +2 24"}));
    EXPECT_EQ(link.control, 0x24); // after a read: bit 0 clear, bit 5 set
    // The data register is read between the strobe and its release.
    const auto trace = Trace(base);
    const auto strobe = std::find(trace.begin(), trace.end(), "out +2 26");
    const auto data = std::find(trace.begin(), trace.end(), "in +0 5A");
    const auto release = std::find(strobe, trace.end(), "out +2 24");
    EXPECT_LT(strobe, data);
    EXPECT_LT(data, release);
}

TEST_F(LptLinkTest, LengthZeroStillWaitsAndSetsTheDirection) {
    OpenAndClearLog();
    EXPECT_EQ(link.write(nullptr, 0, 10), 1);
    EXPECT_EQ(Trace(base, true), (std::vector<std::string>{"out +2 04", "out +2 05"}));
    World().clear_port_log();
    uint32_t code = 99;
    EXPECT_EQ(link.read_ex(&code, nullptr, 0, 10), 1);
    EXPECT_EQ(code, velk::lpt_status_done);
    EXPECT_EQ(Trace(base, true), (std::vector<std::string>{"out +2 25", "out +2 24"}));
    EXPECT_GE(Reads(status_port), 1u);
}

// A device that never shows level 1: each pass of the wait reads the status
// once and the (virtual) tick once; the deadline itself is still in time, so
// a time-out of t ms takes t + 1 status reads.
TEST_F(LptLinkTest, FirstWaitThatRunsOutLeavesTheControlRegisterAlone) {
    velksim::lpt_device_config device;
    device.never_ready = true;
    struct row {
        uint32_t timeout;
        uint32_t first_byte_timeout;
        size_t status_reads;
    };
    for (const row& r :
         {row{velk::lpt_default_timeout, 1000, 1001}, row{velk::lpt_default_timeout, 5000, 5001},
          row{0, 1000, 1}, row{7, 5000, 8}}) {
        SCOPED_TRACE(r.timeout);
        Start(device);
        OpenAndClearLog();
        link.first_byte_timeout = r.first_byte_timeout;
        EXPECT_EQ(link.write_byte(0x11, r.timeout), 0);
        EXPECT_TRUE(Writes(control_port).empty());
        EXPECT_TRUE(Writes(data_port).empty());
        EXPECT_EQ(Reads(status_port), r.status_reads);
        World().clear_port_log();
        uint8_t byte = 0;
        EXPECT_EQ(link.read_byte(&byte, r.timeout), 0);
        EXPECT_TRUE(Writes(control_port).empty());
        EXPECT_EQ(Reads(status_port), r.status_reads);
        link.close();
    }
}

TEST_F(LptLinkTest, DeadlinesHoldAcrossTheTickCounterWrap) {
    velksim::lpt_device_config device;
    device.never_ready = true;
    Start(device);
    OpenAndClearLog();
    World().set_tick(0xFFFFFFF0);
    EXPECT_EQ(link.write_byte(0x11, 100), 0);
    EXPECT_EQ(Reads(status_port), 101u);
    EXPECT_LT(World().tick(), 0x100u);
}

TEST_F(LptLinkTest, UnansweredByteEndsWithStrobeReleased) {
    velksim::lpt_device_config device;
    device.stall_at_byte = 0;
    Start(device);
    OpenAndClearLog();
    const uint8_t bytes[3] = {1, 2, 3};
    const uint32_t before = World().tick();
    EXPECT_EQ(link.write(bytes, 3, velk::lpt_default_timeout), 0);
    EXPECT_EQ(Writes(control_port), (std::vector<uint8_t>{0x04, 0x05, 0x07, 0x05}));
    EXPECT_EQ(Writes(data_port), (std::vector<uint8_t>{1})); // no byte after the failed one
    // One byte_timeout for the byte (both its waits), not the first-byte one.
    EXPECT_NEAR(static_cast<double>(World().tick() - before), 1000.0, 5.0);
    EXPECT_EQ(link.control & velk::lpt_control_auto_feed, 0);

    Start(device);
    OpenAndClearLog();
    uint32_t code = 0;
    EXPECT_EQ(link.write_ex(&code, bytes, 3, velk::lpt_default_timeout), 0);
    EXPECT_EQ(code, velk::lpt_status_timed_out);
    EXPECT_EQ(Writes(control_port), (std::vector<uint8_t>{0x04, 0x05, 0x07, 0x05}));
}

TEST_F(LptLinkTest, UnansweredReadKeepsTheBytesBeforeIt) {
    // The reset handshake's answer comes; a read of two bytes then finds
    // nothing more to send and its second byte goes unanswered.
    OpenAndClearLog();
    ASSERT_EQ(link.write_byte(velk::velk_check_byte, 100), 1);
    std::array<uint8_t, 2> bytes = {0, 0xEE};
    EXPECT_EQ(link.read(bytes.data(), 2, 100), 0);
    EXPECT_EQ(bytes[0], velk::velk_answer_byte);
    EXPECT_EQ(bytes[1], 0xEE);
    EXPECT_EQ(link.control, 0x24);
}

TEST_F(LptLinkTest, ResetPulseDropsInitForOneMillisecondAndKeepsTheShadow) {
    OpenAndClearLog();
    ASSERT_EQ(link.write_byte(velk::velk_check_byte, 100), 1);
    World().clear_port_log();
    const size_t sleeps = World().sleeps().size();
    link.pulse_reset();
    EXPECT_EQ(Writes(control_port), (std::vector<uint8_t>{0x01, 0x05}));
    EXPECT_EQ(link.control, 0x05);
    ASSERT_EQ(World().sleeps().size(), sleeps + 1);
    EXPECT_EQ(World().sleeps().back(), 1u);
    EXPECT_EQ(Device().resets(), 1u);
}

TEST_F(LptLinkTest, IdleCallbackRunsOncePerPassOfThePlainWaits) {
    velksim::lpt_device_config device;
    device.never_ready = true;
    Start(device);
    counting_callback idle;
    counting_callback cancel(0);
    ASSERT_EQ(link.open(&cancel, &idle, base, nullptr), 1);
    World().clear_port_log();
    EXPECT_EQ(link.write_byte(1, 9), 0);
    EXPECT_EQ(idle.polls, 10);
    EXPECT_EQ(cancel.polls, 0); // the plain waits cannot be cancelled
}

TEST_F(LptLinkTest, CancelCallbackEndsTheCancellableWaits) {
    velksim::lpt_device_config device;
    device.never_ready = true;
    Start(device);
    counting_callback idle;
    counting_callback cancel(3);
    ASSERT_EQ(link.open(&cancel, &idle, base, nullptr), 1);
    uint32_t code = 0;
    const uint8_t byte = 1;
    EXPECT_EQ(link.write_ex(&code, &byte, 1, 1000), 0);
    EXPECT_EQ(code, velk::lpt_status_cancelled);
    EXPECT_EQ(cancel.polls, 4);
    EXPECT_EQ(idle.polls, 0);
    EXPECT_TRUE(Writes(control_port) == (std::vector<uint8_t>{0x04})); // from the open only
}

TEST_F(LptLinkTest, CancellableWaitReturnsAtOnceWhenTheLevelIsThere) {
    OpenAndClearLog();
    counting_callback cancel(0); // would cancel at its first poll
    link.cancel_cb = &cancel;
    uint32_t code = 77;
    EXPECT_EQ(link.wait_status_cancelable(&code, 1000, 1), 1);
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(cancel.polls, 0);
    EXPECT_EQ(link.wait_status_cancelable(&code, 1000, 0), 0);
    EXPECT_EQ(code, velk::lpt_status_cancelled);
}

TEST_F(LptLinkTest, CancellableTransfersReportDoneOrTimedOut) {
    OpenAndClearLog();
    uint32_t code = 99;
    ASSERT_EQ(link.write_ex(&code, &velk::velk_check_byte, 1, velk::lpt_default_timeout), 1);
    EXPECT_EQ(code, velk::lpt_status_done);
    uint8_t answer = 0;
    code = 99;
    ASSERT_EQ(link.read_ex(&code, &answer, 1, velk::lpt_default_timeout), 1);
    EXPECT_EQ(code, velk::lpt_status_done);
    EXPECT_EQ(answer, velk::velk_answer_byte);
    // Nothing more to send: the next byte's strobe goes unanswered.
    World().clear_port_log();
    EXPECT_EQ(link.read_ex(&code, &answer, 1, velk::lpt_default_timeout), 0);
    EXPECT_EQ(code, velk::lpt_status_timed_out);
    EXPECT_EQ(Writes(control_port), (std::vector<uint8_t>{0x24, 0x24, 0x26, 0x24}));
}

// A slow device: 600 ms to show ready again after a byte, 600 ms to answer a
// strobe. The plain transfers give both waits of a byte one byte_timeout
// together; the cancellable ones give each wait a full byte_timeout.
TEST_F(LptLinkTest, SlowDeviceFitsTheCancellableButNotThePlainTransfers) {
    velksim::lpt_device_config device;
    device.ready_delay = 600;
    device.answer_delay = 600;
    const uint8_t bytes[2] = {1, 2};
    Start(device);
    OpenAndClearLog();
    EXPECT_EQ(link.write(bytes, 2, velk::lpt_default_timeout), 0);
    EXPECT_EQ(link.control & velk::lpt_control_auto_feed, 0);

    Start(device);
    OpenAndClearLog();
    uint32_t code = 99;
    EXPECT_EQ(link.write_ex(&code, bytes, 2, velk::lpt_default_timeout), 1);
    EXPECT_EQ(code, velk::lpt_status_done);
    EXPECT_EQ(Writes(data_port), (std::vector<uint8_t>{1, 2}));

    device.ready_delay = 400;
    device.answer_delay = 400;
    Start(device);
    OpenAndClearLog();
    EXPECT_EQ(link.write(bytes, 2, velk::lpt_default_timeout), 1);
}

TEST_F(LptLinkTest, DeviceRejectsARequestWithABadCrc) {
    OpenAndClearLog();
    std::array<uint8_t, 16> request = velk::lpt_make_request(1).to_wire();
    request[12] ^= 0x01;
    ASSERT_EQ(link.write(request.data(), 16, 100), 1);
    uint8_t reply[5] = {};
    ASSERT_EQ(link.read(reply, 5, 100), 1);
    EXPECT_EQ(reply[4], velksim::lpt_device_model::status_bad_crc);
    EXPECT_EQ(Device().crc_errors(), 1u);
}

} // namespace
