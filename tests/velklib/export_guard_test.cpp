// No exception leaves the C interface: with the allocations below an export
// failing one after another, every export returns, and with its failure
// result wherever the failure broke its work. On the sim backend.

#include "fault_injection.h"
#include "sim_fixture.h"
#include "velklib/UsbProtocol.h"
#include "velklib/os/sim/usb_sim.h"

#include "velklib/VelkLib.h"

#include <functional>
#include <optional>

namespace {

struct guard_case {
    const char* export_name;
    bool usb;
    bool device_open; // the export runs on an open device
    std::function<int32_t()> call;
    int32_t failure;
};

class ExportGuardTest : public SimTest {
protected:
    // The world and the library as a case wants them, nothing failing yet.
    void Prepare(const guard_case& c) {
        Reset(velksim::scenario{});
        velksim::the_usb_driver().attach({});
        set_communication_type(c.usb ? 1 : 0);
        if (c.device_open) {
            ASSERT_EQ(lpt_open(0x378, ""), 1);
        }
    }
};

TEST_F(ExportGuardTest, EveryExportTurnsAFailedAllocationIntoItsFailureResult) {
    uint8_t reply = 0;
    uint32_t serial = 0;
    velk_version_info info{};
    const guard_case cases[] = {
        {"lpt_open", false, false, [] { return lpt_open(0x378, ""); }, 0},
        {"lpt_open over USB", true, false, [] { return lpt_open(0, nullptr); }, 0},
        {"usb_u2l_open", true, false, [] { return usb_u2l_open(); }, 0},
        {"reset_velk", false, true, [&] { return reset_velk(1, &reply); }, -1},
        {"velk_serial", false, true, [&] { return velk_serial(&serial); }, 0},
        {"velk_version_ex", false, true, [&] { return velk_version_ex(&info); }, 0},
        {"lpt_close", false, true, [] { return lpt_close(); }, 1},
        {"usb_u2l_close", true, true,
         [] {
             usb_u2l_close();
             return 0;
         },
         0},
        {"set_communication_type", false, false, [] { return set_communication_type(7); }, 7},
    };
    for (const guard_case& c : cases) {
        SCOPED_TRACE(c.export_name);
        bool any_refused = false;
        for (long from = 0; from < 10000; ++from) {
            Prepare(c);
            fault::arm(fault::kind::allocation, from);
            std::optional<int32_t> result;
            try {
                result = c.call();
            } catch (...) {
            }
            fault::disarm();
            ASSERT_TRUE(result.has_value())
                << "an exception left the export; allocation " << from << " failed";
            if (fault::refused() == 0)
                break; // the export ran to its end with every allocation it made
            any_refused = true;
            // The parallel port's side has no allocation it could do without.
            if (!c.usb) {
                EXPECT_EQ(*result, c.failure) << "allocation " << from << " failed";
            }
        }
        if (!c.usb && c.failure == 0) {
            EXPECT_TRUE(any_refused) << "no allocation below the export to fail";
        }
    }
    Reset(velksim::scenario{});
}

} // namespace
