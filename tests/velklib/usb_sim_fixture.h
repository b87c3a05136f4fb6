#pragma once

// A fresh sim world without USB devices for each USB test, and helpers to
// attach Velk USB devices and read the driver's request log.

#include "velklib/os/sim/sim_world.h"
#include "velklib/os/sim/usb_sim.h"
#include "velklib/usb_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

class UsbSimTest : public ::testing::Test {
protected:
    static constexpr uint16_t vendor = 0x1209; // the vendor id setting's default
    static constexpr uint16_t product = 0x0002;

    void SetUp() override { velksim::the_world().reset(velksim::scenario{}); }
    void TearDown() override {
        // Nothing of a test may stay open in the world.
        EXPECT_EQ(World().open_handles(), 0u);
        velksim::the_world().reset(velksim::scenario{});
    }

    velksim::world& World() { return velksim::the_world(); }
    velksim::usb_driver& Driver() { return velksim::the_usb_driver(); }

    velksim::usb_device_model& Attach(int number = 1, velksim::usb_device_config config = {}) {
        config.number = number;
        return Driver().attach(config);
    }

    // The driver's requests with this control code.
    std::vector<velksim::usb_log_entry> Requests(uint32_t code) const {
        std::vector<velksim::usb_log_entry> found;
        for (const auto& e : velksim::the_usb_driver().log())
            if (e.code == code)
                found.push_back(e);
        return found;
    }

    // Sizes of the bulk writes that reached the driver, in order.
    std::vector<uint32_t> WriteSizes() const {
        std::vector<uint32_t> sizes;
        for (const auto& e : velksim::the_usb_driver().bulk_log())
            if (e.code == velk::usb_ioctl_bulk_write)
                sizes.push_back(e.requested);
        return sizes;
    }

    size_t Calls(const std::string& prefix) const {
        const auto& calls = velksim::the_world().os_calls();
        return static_cast<size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

// A handle on device 1 in the Claimed state: configuration 1, interface 0.
class UsbClaimedTest : public UsbSimTest {
protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        Attach(1);
        ASSERT_EQ(core.find_buses(), 1);
        ASSERT_EQ(core.find_devices(vendor, product), 1);
        handle = core.open(core.buses()->devices);
        ASSERT_TRUE(handle);
        ASSERT_EQ(core.set_configuration(handle.get(), 1), 0);
        ASSERT_EQ(core.claim_interface(handle.get(), 0), 0);
        Driver().clear_log();
    }
    void TearDown() override {
        core.close(std::move(handle));
        UsbSimTest::TearDown();
    }

    velk::usb_core core;
    std::unique_ptr<velk::usb_handle> handle;
};
