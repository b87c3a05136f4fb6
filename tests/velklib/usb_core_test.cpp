// The USB access core on the sim backend's virtual Velk USB driver: bus and
// device lists, descriptor reading, handle states and bulk transfers.

#include "serial_request.h"
#include "usb_sim_fixture.h"

#include "velklib/usb_core.h"

#include <cstring>
#include <numeric>
#include <optional>

using velk::usb_core;
using velksim::usb_device_config;
using velksim::usb_log_entry;

namespace {

// Follows the next pointers from the head, so the result gives the list's own order, which the
// scan tests depend on. A bus without devices gives an empty vector.
std::vector<int> ListedNumbers(const velk::usb_bus* bus) {
    std::vector<int> numbers;
    for (const velk::usb_device* d = bus->devices; d != nullptr; d = d->next)
        numbers.push_back(d->device_number);
    return numbers;
}

} // namespace

// --- bus and device lists ---

using UsbListTest = UsbSimTest;

// find_buses returns the number of changes, so 1 for the added bus and 0 afterwards. The bus
// object must stay the same one, because device entries and handles point to it.
TEST_F(UsbListTest, FirstFindBusesAddsBusZeroAndLaterOnesChangeNothing) {
    usb_core core;
    EXPECT_EQ(core.buses(), nullptr);
    ASSERT_EQ(core.find_buses(), 1);
    velk::usb_bus* bus = core.buses();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name, "bus-0");
    EXPECT_EQ(bus->next, nullptr);
    EXPECT_EQ(core.find_buses(), 0);
    EXPECT_EQ(core.buses(), bus);
    EXPECT_EQ(bus->next, nullptr);
}

// Devices are hung on a bus, so find_buses has to run first. Without a bus the scan ends at once,
// even with a device attached.
TEST_F(UsbListTest, FindDevicesWithoutBusesListsNothingAndTriesNoName) {
    Attach(1);
    usb_core core;
    EXPECT_EQ(core.find_devices(vendor, product), 0);
    EXPECT_EQ(core.buses(), nullptr);
    EXPECT_TRUE(Driver().opens().empty());
}

TEST_F(UsbListTest, WithoutDevicesEveryNameFromOneTo255IsTriedAndNothingListed) {
    usb_core core;
    core.find_buses();
    EXPECT_EQ(core.find_devices(vendor, product), 0);

    const auto& opens = Driver().opens();
    ASSERT_EQ(opens.size(), 255u);
    EXPECT_EQ(opens.front(), "\\\\.\\velkusb-0001");
    // Names start at 1 and the vector at 0, so index 41 holds number 42. The number is decimal and
    // padded to four digits.
    EXPECT_EQ(opens[41], "\\\\.\\velkusb-0042");
    EXPECT_EQ(opens.back(), "\\\\.\\velkusb-0255");

    velk::usb_bus* bus = core.buses();
    EXPECT_EQ(bus->devices, nullptr);
    // The scan creates the root device even when it finds nothing, so code that walks down from
    // the root needs no special case for an empty bus.
    ASSERT_NE(bus->root_device, nullptr);
    EXPECT_EQ(bus->root_device->child_count, 0);
    EXPECT_TRUE(bus->root_device->children.empty());
}

TEST_F(UsbListTest, RootDeviceIsTheVirtualHubOverTheListedDevices) {
    Attach(4);
    Attach(9);
    usb_core core;
    core.find_buses();
    core.find_devices(vendor, product);
    const velk::usb_device* root = core.buses()->root_device;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->file_name, "virtual-hub");
    EXPECT_EQ(root->bus, core.buses());
    const velk::usb_device_descriptor& d = root->descriptor;
    EXPECT_EQ(d.bLength, 18);
    EXPECT_EQ(d.bDescriptorType, 1);
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.bDeviceClass, 9);
    EXPECT_EQ(d.bMaxPacketSize0, 64);
    EXPECT_EQ(d.idVendor, 0);
    EXPECT_EQ(d.idProduct, 0);
    EXPECT_EQ(d.bcdDevice, 0x0100);
    EXPECT_EQ(d.bNumConfigurations, 0);
    EXPECT_TRUE(root->configurations.empty());
    ASSERT_EQ(root->child_count, 2);
    // The children are the very entries of the device list, in the same order, and not copies.
    EXPECT_EQ(root->children[0], core.buses()->devices);
    EXPECT_EQ(root->children[1], core.buses()->devices->next);
}

TEST_F(UsbListTest, DeviceOfAnotherProductIsAskedForItsDescriptorClosedAndNotListed) {
    usb_device_config other;
    other.product = 0x0003;
    Attach(3, other);
    usb_core core;
    core.find_buses();
    EXPECT_EQ(core.find_devices(vendor, product), 0);
    EXPECT_EQ(core.buses()->devices, nullptr);

    const auto asked = Requests(velk::usb_ioctl_get_descriptor);
    // A single request shows that the ids are compared before any configuration is read: a foreign
    // device costs one open, one device descriptor of 18 bytes and one close.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].device, 3);
    EXPECT_EQ(asked[0].record[0], 5000u); // timeout
    EXPECT_EQ(asked[0].record[1], 1u);    // device descriptor
    EXPECT_EQ(asked[0].requested, 18u);
    EXPECT_EQ(Driver().open_files(), 0u);
}

TEST_F(UsbListTest, DeviceOfAnotherVendorOrWithAShortDescriptorIsNotListed) {
    struct unlisted_case {
        const char* device;
        uint16_t vendor;
        usb_device_config::descriptor_set descriptors;
    };
    const unlisted_case cases[] = {
        {"another vendor", 0x1234, usb_device_config::descriptor_set::good},
        // The ids are all there; only the length tells.
        {"17-byte device descriptor", 0, usb_device_config::descriptor_set::short_device},
    };
    for (const unlisted_case& c : cases) {
        SCOPED_TRACE(c.device);
        World().reset(velksim::scenario{});
        usb_device_config other;
        other.vendor = c.vendor;
        other.descriptors = c.descriptors;
        Attach(1, other);
        usb_core core;
        core.find_buses();
        EXPECT_EQ(core.find_devices(vendor, product), 0);
        EXPECT_EQ(core.buses()->devices, nullptr);
    }
}

TEST_F(UsbListTest, FirstScanListsInAscendingNumberLaterOnesPutNewDevicesFirst) {
    Attach(7);
    Attach(200);
    Attach(3);
    usb_core core;
    core.find_buses();
    EXPECT_EQ(core.find_devices(vendor, product), 3);
    velk::usb_bus* bus = core.buses();
    // The order comes from trying the names from 1 upwards, not from the order in which the
    // devices were attached.
    EXPECT_EQ(ListedNumbers(bus), (std::vector<int>{3, 7, 200}));
    // The file name is the driver's name followed by "--" and the two ids. Opening a device later
    // depends on that separator to get the driver's name back.
    EXPECT_EQ(bus->devices->file_name, "\\\\.\\velkusb-0003--0x1209-0x0002");
    EXPECT_EQ(bus->devices->bus, bus);
    EXPECT_EQ(bus->devices->next->previous, bus->devices);
    const velk::usb_device* kept = bus->devices->next; // number 7

    Attach(5);
    Attach(250);
    EXPECT_EQ(core.find_devices(vendor, product), 2);
    // The new devices go in front as one group, ascending among themselves, and the old ones keep
    // their places behind them.
    EXPECT_EQ(ListedNumbers(bus), (std::vector<int>{5, 250, 3, 7, 200}));
    // Handles and callers may hold pointers to entries, so a rescan has to keep the entry of a
    // device that is still present instead of making a new one.
    EXPECT_EQ(bus->devices->next->next->next, kept); // same entry, descriptors kept
    ASSERT_EQ(bus->root_device->child_count, 5);
    EXPECT_EQ(bus->root_device->children[0]->device_number, 5);
    EXPECT_EQ(bus->root_device->children[4]->device_number, 200);

    EXPECT_EQ(core.find_devices(vendor, product), 0);
    EXPECT_EQ(ListedNumbers(bus), (std::vector<int>{5, 250, 3, 7, 200}));
}

TEST_F(UsbListTest, UnpluggedDeviceLeavesTheListAtTheNextScan) {
    Attach(1);
    Attach(2);
    usb_core core;
    core.find_buses();
    ASSERT_EQ(core.find_devices(vendor, product), 2);
    Driver().unplug(1);
    // The return value counts changes to the list, not devices in it. Here one device remains and
    // one was removed, and the second removal below gives 1 with an empty list.
    EXPECT_EQ(core.find_devices(vendor, product), 1);
    EXPECT_EQ(ListedNumbers(core.buses()), std::vector<int>{2});
    EXPECT_EQ(core.buses()->root_device->child_count, 1);

    Driver().unplug(2);
    EXPECT_EQ(core.find_devices(vendor, product), 1); // the removal counts
    EXPECT_EQ(core.buses()->devices, nullptr);
    EXPECT_EQ(core.buses()->root_device->child_count, 0);
}

// --- descriptors ---

TEST_F(UsbListTest, DescriptorsOfTheVelkDeviceAreReadAndParsed) {
    Attach(1);
    usb_core core;
    core.find_buses();
    core.find_devices(vendor, product);
    const velk::usb_device* device = core.buses()->devices;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->device_number, 1);
    EXPECT_EQ(device->descriptor.idVendor, vendor);
    EXPECT_EQ(device->descriptor.idProduct, product);
    EXPECT_EQ(device->descriptor.bNumConfigurations, 1);

    ASSERT_EQ(device->configurations.size(), 1u);
    const velk::usb_config& config = device->configurations[0];
    // The 32 bytes are one configuration and one interface descriptor of 9 bytes each and two
    // endpoint descriptors of 7 bytes each.
    EXPECT_EQ(config.wTotalLength, 32);
    EXPECT_EQ(config.bConfigurationValue, 1);
    ASSERT_EQ(config.interfaces.size(), 1u);
    ASSERT_EQ(config.interfaces[0].altsettings.size(), 1u);
    const velk::usb_altsetting& setting = config.interfaces[0].altsettings[0];
    EXPECT_EQ(setting.bInterfaceClass, 0xFF);
    ASSERT_EQ(setting.endpoints.size(), 2u);
    // Bit 7 of an endpoint address gives the direction: 0x82 is endpoint 2 towards the host, 0x02
    // is endpoint 2 towards the device.
    EXPECT_EQ(setting.endpoints[0].bEndpointAddress, 0x82);
    EXPECT_EQ(setting.endpoints[1].bEndpointAddress, 0x02);
    EXPECT_EQ(setting.endpoints[1].wMaxPacketSize, 64);

    // The configuration was asked for twice: its first 8 bytes, then all of it.
    const auto asked = Requests(velk::usb_ioctl_get_descriptor);
    // The first request is for the device descriptor. The total length stands in the first bytes
    // of a configuration, so a short read of 8 bytes tells how much the second one must ask for.
    // Both of these wait 1000, not the 5000 of the device descriptor.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].record[1], 2u);
    EXPECT_EQ(asked[1].record[2], 0u);
    EXPECT_EQ(asked[1].record[0], 1000u);
    EXPECT_EQ(asked[1].requested, 8u);
    EXPECT_EQ(asked[2].requested, 32u);
    EXPECT_EQ(Driver().open_files(), 0u);

    // A device that stays is not asked again.
    Driver().clear_log();
    core.find_devices(vendor, product);
    // Each scan has to read the device descriptor to learn which device answers to the name, but
    // the configurations of a listed device are kept from the first time.
    EXPECT_EQ(Requests(velk::usb_ioctl_get_descriptor).size(), 1u); // the scan's own
}

// One kind of faulty descriptor data and what is left of it. configuration_requests leaves out the
// device descriptor request, which the test adds as 1.
struct BrokenSet {
    const char* name;
    usb_device_config::descriptor_set set;
    size_t configuration_requests;
    size_t configurations;
};

class UsbBrokenDescriptorTest : public UsbSimTest,
                                public ::testing::WithParamInterface<BrokenSet> {};

TEST_P(UsbBrokenDescriptorTest, DeviceStaysListed) {
    usb_device_config config;
    config.descriptors = GetParam().set;
    Attach(1, config);
    usb_core core;
    core.find_buses();
    // Broken configuration data does not keep a device off the list. Only the device descriptor
    // decides that, so users of the list must be ready for an entry without configurations.
    EXPECT_EQ(core.find_devices(vendor, product), 1);
    ASSERT_NE(core.buses()->devices, nullptr);
    EXPECT_EQ(core.buses()->devices->configurations.size(), GetParam().configurations);
    EXPECT_EQ(Requests(velk::usb_ioctl_get_descriptor).size(),
              1 + GetParam().configuration_requests);
    EXPECT_EQ(Driver().open_files(), 0u);
}

// A count of zero or of nine configurations is turned down before any is asked for; eight, the
// largest count accepted, is covered by the next test. A failure on the 8-byte head costs one
// request, a failure on the whole costs two.
INSTANTIATE_TEST_SUITE_P(
    Sets, UsbBrokenDescriptorTest,
    ::testing::Values(
        BrokenSet{"NoConfigurations", usb_device_config::descriptor_set::no_configurations, 0, 0},
        BrokenSet{"NineConfigurations", usb_device_config::descriptor_set::nine_configurations, 0,
                  0},
        BrokenSet{"FirstRequestShort", usb_device_config::descriptor_set::short_first_request, 1,
                  0},
        BrokenSet{"TotalLengthTooLong", usb_device_config::descriptor_set::short_total, 2, 0},
        // The parse fails, and the entry keeps what it filled in.
        BrokenSet{"ExtraOfLengthZero", usb_device_config::descriptor_set::bad_extra_length, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbListTest, EveryConfigurationIsReadAndAllGoWhenALaterOneFails) {
    struct row {
        uint8_t configurations;
        std::optional<uint8_t> stalled;
        size_t requests; // configuration requests made: two per index read
        size_t kept;
    };
    // Each index that can be read costs two requests, and a stalled one fails on its first. With
    // index 3 stalled that makes 2 * 3 + 1 = 7, and the three configurations read before it are
    // dropped as well.
    const row rows[] = {{2, std::nullopt, 4, 2},
                        {5, std::nullopt, 10, 5},
                        {8, std::nullopt, 16, 8},
                        {2, 1, 3, 0},
                        {8, 7, 15, 0},
                        {6, 3, 7, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << int{r.configurations} << " configurations, stalled "
                                        << (r.stalled ? int{*r.stalled} : -1));
        // Every row attaches its device under number 1, so the world has to be emptied first. The
        // core is also new for each row and carries no list over.
        World().reset(velksim::scenario{});
        usb_device_config config;
        config.configurations = r.configurations;
        config.stalled_configuration = r.stalled;
        Attach(1, config);
        usb_core core;
        core.find_buses();
        EXPECT_EQ(core.find_devices(vendor, product), 1);
        const velk::usb_device* device = core.buses()->devices;
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->configurations.size(), r.kept);
        for (const velk::usb_config& c : device->configurations) {
            EXPECT_EQ(c.wTotalLength, 32);
            ASSERT_EQ(c.interfaces.size(), 1u);
            EXPECT_EQ(c.interfaces[0].altsettings.at(0).endpoints.size(), 2u);
        }
        // The indexes asked for, in order: each twice (head, then whole).
        std::vector<uint32_t> indexes;
        for (const auto& e : Requests(velk::usb_ioctl_get_descriptor))
            if (e.record[1] == velk::usb_descriptor_configuration)
                indexes.push_back(e.record[2]);
        ASSERT_EQ(indexes.size(), r.requests);
        for (size_t i = 0; i < indexes.size(); ++i)
            EXPECT_EQ(indexes[i], i / 2);
        EXPECT_EQ(Driver().open_files(), 0u);
    }
}

TEST_F(UsbListTest, FailedParseKeepsWhatItFilledIn) {
    usb_device_config config;
    config.descriptors = usb_device_config::descriptor_set::bad_extra_length;
    Attach(1, config);
    usb_core core;
    core.find_buses();
    core.find_devices(vendor, product);
    const velk::usb_config& c = core.buses()->devices->configurations.at(0);
    EXPECT_EQ(c.bNumInterfaces, 1);
    EXPECT_EQ(c.bConfigurationValue, 1);
    ASSERT_EQ(c.interfaces.size(), 1u);
    ASSERT_EQ(c.interfaces[0].altsettings.size(), 1u);
    // The interface descriptor announces two endpoints, but the parse stopped before reading them.
    // Code that walks the endpoints must therefore use the size of the vector and not
    // bNumEndpoints.
    EXPECT_EQ(c.interfaces[0].altsettings[0].bNumEndpoints, 2);
    EXPECT_TRUE(c.interfaces[0].altsettings[0].endpoints.empty());
}

TEST_F(UsbListTest, DeviceThatNeverAnswersItsDescriptorIsSkippedAfterTheDriversTimeout) {
    usb_device_config config;
    config.descriptors = usb_device_config::descriptor_set::silent;
    Attach(2, config);
    Attach(3);
    usb_core core;
    core.find_buses();
    const uint32_t before = World().tick();
    EXPECT_EQ(core.find_devices(vendor, product), 1);
    EXPECT_EQ(ListedNumbers(core.buses()), std::vector<int>{3});
    // The lower bound shows that the driver's own timeout ended the wait, the upper one that the
    // silent device was asked only once. Device 3 is still found afterwards.
    EXPECT_GE(World().tick() - before, 5000u);
    EXPECT_LT(World().tick() - before, 6000u);
}

// --- handles ---

using UsbHandleTest = UsbSimTest;

TEST_F(UsbHandleTest, OpenGivesAHandleInTheOpenState) {
    Attach(1);
    usb_core core;
    core.find_buses();
    core.find_devices(vendor, product);
    auto handle = core.open(core.buses()->devices);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->device, core.buses()->devices);
    EXPECT_EQ(handle->bus, core.buses());
    // These are the values of a handle in the open state: configuration 0 means none has been set,
    // and -1 means no interface is claimed. The state rules below start from them.
    EXPECT_EQ(handle->configuration, 0);
    EXPECT_EQ(handle->interface, -1);
    EXPECT_EQ(handle->alternate_setting, -1);
    EXPECT_NE(handle->driver_device, VELK_OS_INVALID_HANDLE);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 1u);
    EXPECT_EQ(core.close(std::move(handle)), 0);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
}

TEST_F(UsbHandleTest, OpenFailsForAFileNameWithoutSeparatorOrADeviceGone) {
    Attach(1);
    usb_core core;
    velk::usb_device bogus;
    // Without the "--" the driver's name cannot be cut out of the file name, so the open fails
    // even though a device of that name is attached.
    bogus.file_name = "\\\\.\\velkusb-0001";
    EXPECT_FALSE(core.open(&bogus));
    velk::usb_handle probe;
    probe.device = &bogus;
    EXPECT_EQ(core.open_device(&probe), velk::usb_error_no_device);
    EXPECT_EQ(core.open_device(nullptr), velk::usb_error_invalid);

    core.find_buses();
    core.find_devices(vendor, product);
    Driver().unplug(1);
    // The list still holds the entry, since only a scan removes it. An open can therefore fail for
    // a device that is listed, and it must not leave a driver handle behind.
    EXPECT_FALSE(core.open(core.buses()->devices));
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(UsbHandleTest, StateRulesOfConfigurationAndInterface) {
    Attach(1);
    usb_core core;
    core.find_buses();
    core.find_devices(vendor, product);
    auto handle = core.open(core.buses()->devices);
    ASSERT_TRUE(handle);
    // The plain pointer serves for the checks while handle keeps the ownership. Once handle is
    // moved into close below, h is not used again.
    velk::usb_handle* h = handle.get();
    Driver().clear_log();

    // Open: no claim, no release, the current configuration costs nothing.
    EXPECT_EQ(core.claim_interface(h, 0), velk::usb_error_invalid);
    EXPECT_EQ(core.release_interface(h, 0), velk::usb_error_invalid);
    EXPECT_EQ(core.set_configuration(h, 0), 0);
    EXPECT_TRUE(Driver().log().empty());

    // A configuration the device refuses leaves the handle as it was.
    EXPECT_EQ(core.set_configuration(h, 5), velk::usb_error_io);
    EXPECT_EQ(h->configuration, 0);

    // Configured.
    EXPECT_EQ(core.set_configuration(h, 1), 0);
    EXPECT_EQ(h->configuration, 1);
    const auto set = Requests(velk::usb_ioctl_set_configuration);
    // The first of the two is the refused request for configuration 5 and the second the accepted
    // one, so index 1 is examined.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[1].record[0], 5000u);
    EXPECT_EQ(set[1].record[1], 1u);
    Driver().clear_log();
    // Setting the configuration that is already active is answered from the handle, without a
    // request to the driver.
    EXPECT_EQ(core.set_configuration(h, 1), 0);
    EXPECT_TRUE(Driver().log().empty());

    // A claim the device refuses leaves the handle as it was.
    EXPECT_EQ(core.claim_interface(h, 3), velk::usb_error_io);
    EXPECT_EQ(h->interface, -1);
    EXPECT_EQ(h->alternate_setting, -1);

    // Claimed.
    EXPECT_EQ(core.claim_interface(h, 0), 0);
    EXPECT_EQ(h->interface, 0);
    EXPECT_EQ(h->alternate_setting, 0);
    ASSERT_EQ(Requests(velk::usb_ioctl_claim_interface).size(), 2u);
    EXPECT_EQ(Requests(velk::usb_ioctl_claim_interface)[1].record[1], 0u);
    EXPECT_EQ(Requests(velk::usb_ioctl_claim_interface)[1].record[0], 0u);
    Driver().clear_log();
    EXPECT_EQ(core.claim_interface(h, 0), 0);
    EXPECT_TRUE(Driver().log().empty());
    // A configuration cannot be changed while an interface is claimed, and the refusal comes
    // before the driver is asked. Naming the active one is still allowed, as nothing would change.
    EXPECT_EQ(core.set_configuration(h, 2), velk::usb_error_invalid);
    EXPECT_EQ(core.set_configuration(h, 1), 0);
    EXPECT_TRUE(Driver().log().empty());
    EXPECT_EQ(h->interface, 0);

    // Back to Configured.
    EXPECT_EQ(core.release_interface(h, 0), 0);
    EXPECT_EQ(h->interface, -1);
    EXPECT_EQ(h->alternate_setting, -1);
    ASSERT_EQ(Requests(velk::usb_ioctl_release_interface).size(), 1u);
    // Claim and release carry the interface alone: no time-out for the driver.
    EXPECT_EQ(Requests(velk::usb_ioctl_release_interface)[0].record[0], 0u);

    // Claimed once more so that close has something to give back: it must release the interface
    // before it closes the driver's device.
    core.claim_interface(h, 0);
    Driver().clear_log();
    core.close(std::move(handle));
    EXPECT_EQ(Requests(velk::usb_ioctl_release_interface).size(), 1u);
    EXPECT_EQ(World().open_device_handles("\\\\.\\velkusb-0001"), 0u);
}

TEST_F(UsbHandleTest, EveryOperationRefusesAHandleWhoseDriverDeviceIsNotOpen) {
    usb_core core;
    velk::usb_handle closed;
    // The handle looks configured and claimed, so only the missing driver device can be the cause
    // of a refusal. The calls that set or claim name other values than the current ones, because
    // an unchanged value could be answered without looking further.
    closed.configuration = 1;
    closed.interface = 0;
    uint8_t buffer[8] = {};
    EXPECT_EQ(core.set_configuration(&closed, 2), velk::usb_error_invalid);
    EXPECT_EQ(core.claim_interface(&closed, 1), velk::usb_error_invalid);
    EXPECT_EQ(core.release_interface(&closed, 0), velk::usb_error_invalid);
    EXPECT_EQ(core.control_transfer(&closed, 0x80, 6, 0x0100, 0, buffer, 8, 1000),
              velk::usb_error_invalid);
    EXPECT_EQ(core.bulk_write(&closed, 0x02, buffer, 8, 1000), velk::usb_error_invalid);
    EXPECT_EQ(core.bulk_read(&closed, 0x82, buffer, 8, 1000), velk::usb_error_invalid);
    EXPECT_EQ(core.abort_endpoint(&closed, 0x82), velk::usb_error_invalid);
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(UsbHandleTest, BulkTransfersNeedAClaimedInterfaceAndNothingReachesTheDriver) {
    Attach(1);
    usb_core core;
    core.find_buses();
    core.find_devices(vendor, product);
    auto handle = core.open(core.buses()->devices);
    ASSERT_TRUE(handle);
    uint8_t buffer[20] = {};
    Driver().clear_log();
    EXPECT_EQ(core.bulk_write(handle.get(), 0x02, buffer, 20, 1000), velk::usb_error_invalid);
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 20, 1000), velk::usb_error_invalid);
    // A configuration alone is not enough: the same transfers are still refused until an interface
    // is claimed. The log is cleared afterwards because this call sends a request of its own.
    core.set_configuration(handle.get(), 1);
    Driver().clear_log();
    EXPECT_EQ(core.bulk_write(handle.get(), 0x02, buffer, 20, 1000), velk::usb_error_invalid);
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 20, 1000), velk::usb_error_invalid);
    EXPECT_TRUE(Driver().log().empty());
    core.close(std::move(handle));
}

// --- bulk transfers ---

using UsbTransferTest = UsbClaimedTest;

// The direction bit is checked against the call before anything is sent: a write needs bit 7 clear
// and a read needs it set.
TEST_F(UsbTransferTest, EndpointOfTheWrongDirectionIsRefused) {
    uint8_t buffer[20] = {};
    EXPECT_EQ(core.bulk_write(handle.get(), 0x82, buffer, 20, 1000), velk::usb_error_invalid);
    EXPECT_EQ(core.bulk_read(handle.get(), 0x02, buffer, 20, 1000), velk::usb_error_invalid);
    EXPECT_TRUE(Driver().log().empty());
}

// transfers lists the sizes that must reach the driver, in order, with a 0 for a packet without
// data. result is what the caller gets back and never counts that packet.
struct WriteCase {
    int32_t size;
    int result;
    std::vector<uint32_t> transfers;
};

class UsbWriteSizeTest : public UsbClaimedTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(UsbWriteSizeTest, OneTransferAndAZeroLengthPacketAfterAMultipleOf64) {
    std::vector<uint8_t> data(static_cast<size_t>(GetParam().size));
    // The pattern starts again at 0 after 255. Byte 1 is compared later because it is not zero, so
    // a transfer of cleared memory would be noticed.
    std::iota(data.begin(), data.end(), uint8_t{0});
    EXPECT_EQ(core.bulk_write(handle.get(), 0x02, data.data(), GetParam().size, 1000),
              GetParam().result);
    EXPECT_EQ(WriteSizes(), GetParam().transfers);
    for (const auto& e : Driver().bulk_log()) {
        EXPECT_EQ(e.endpoint, 0x02u);
        EXPECT_EQ(e.record[0], 0u); // bulk requests carry no driver timeout
        EXPECT_EQ(e.record[2], 0u); // packet size
        EXPECT_EQ(e.result, usb_log_entry::outcome::done);
    }
    if (GetParam().size > 0) {
        EXPECT_EQ(Driver().bulk_log()[0].data[1], 1);
    }
}

// A call moves at most 65536 bytes and returns that number, so the caller has to send the rest.
// Whether a zero-length packet follows depends on the size asked for: 70000 leaves 48 over when
// divided by 64 and gets none, although 65536 were sent, while 131072 divides evenly and gets one.
// A size of 0 counts as a multiple and gives two empty transfers.
INSTANTIATE_TEST_SUITE_P(Sizes, UsbWriteSizeTest,
                         ::testing::Values(WriteCase{20, 20, {20}}, WriteCase{64, 64, {64, 0}},
                                           WriteCase{128, 128, {128, 0}}, WriteCase{0, 0, {0, 0}},
                                           WriteCase{70000, 65536, {65536}},
                                           WriteCase{131072, 65536, {65536, 0}}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(UsbTransferTest, ReadAsksFor65536BytesAndHandsBackAtMostSize) {
    const auto request = SerialRequest();
    ASSERT_EQ(core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000), 20);
    uint8_t buffer[10];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 10, 1000), 10);
    const auto reads = Requests(velk::usb_ioctl_bulk_read);
    ASSERT_EQ(reads.size(), 1u);
    // The driver is asked for the full 65536 whatever the caller's size, so a device that sends
    // more than the caller wanted does not overrun the request. Only the first 10 of the 20 bytes
    // are then handed on.
    EXPECT_EQ(reads[0].requested, 65536u);
    EXPECT_EQ(reads[0].moved, 20u); // the device sent all of its reply
    EXPECT_EQ(reads[0].endpoint, 0x82u);
    // Header: data length 4, the command, status 0.
    const uint8_t header[10] = {4, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buffer, header, 10), 0);

    // The other 10 bytes are gone: the next read has nothing to get.
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 10, 100), velk::usb_error_timeout);
}

TEST_F(UsbTransferTest, ReadOfAReplyShorterThanSizeGivesItsLength) {
    const auto request = SerialRequest();
    core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000);
    uint8_t buffer[2100] = {};
    // A reply that ends early completes the read without waiting for the buffer to fill or for the
    // timeout. The 20 bytes are a 16-byte header and 4 bytes of data.
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, sizeof buffer, 1000), 20);
    EXPECT_EQ(buffer[16], 0xEE); // the serial number, least significant byte first
    EXPECT_EQ(buffer[19], 0x00);
}

TEST_F(UsbTransferTest, UnansweredReadIsAbortedAfterItsTimeout) {
    Driver().device(1)->config().reply_delay.reset(); // never answers
    const auto request = SerialRequest();
    core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000);
    Driver().clear_log();
    uint8_t buffer[20];
    const uint32_t before = World().tick();
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 20, 1000), velk::usb_error_timeout);
    EXPECT_GE(World().tick() - before, 1000u);
    EXPECT_LT(World().tick() - before, 1100u);

    const auto& log = Driver().log();
    // The core keeps the time itself: the read waits 1000, and the core then sends an abort for
    // that endpoint. The 5000 is the abort's own driver timeout and has nothing to do with the
    // caller's.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, velk::usb_ioctl_bulk_read);
    EXPECT_EQ(log[0].result, usb_log_entry::outcome::aborted);
    EXPECT_EQ(log[1].code, velk::usb_ioctl_abort_endpoint);
    EXPECT_EQ(log[1].record[0], 5000u);
    EXPECT_EQ(log[1].record[1], 0x82u);
    // Nothing of the aborted transfer is left in the world: TearDown checks
    // that no event or request handle stays open.
}

// A pending request still uses its event and buffer, so these may be released only when the driver
// has finished with it. Both rows check that the call waits for this end, however late it comes.
TEST_F(UsbTransferTest, TimedOutReadIsReleasedOnlyOnceItsAbortHasEndedIt) {
    struct row {
        const char* abort;
        uint32_t abort_delay;
        bool abort_fails;
    };
    for (const row& r : {row{"ends 300 ms late", 300, false}, row{"fails", 0, true}}) {
        SCOPED_TRACE(r.abort);
        usb_device_config& config = Driver().device(1)->config();
        config.reply_delay.reset(); // never answers
        config.abort_delay = r.abort_delay;
        config.abort_fails = r.abort_fails;
        Driver().clear_log();
        World().clear_os_calls();
        uint8_t buffer[20];
        EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 20, 100), velk::usb_error_timeout);

        const auto& log = Driver().log();
        ASSERT_EQ(log.size(), 2u);
        ASSERT_EQ(log[1].code, velk::usb_ioctl_abort_endpoint);
        // Ended before the call returned, not left for the handle's close.
        EXPECT_EQ(log[0].result, usb_log_entry::outcome::aborted);
        EXPECT_EQ(log[0].error, 995u);
        // The time between sending the abort and the end of the read is the configured delay, 300
        // in the first row and 0 in the second, where the cancellation ends the read at once.
        EXPECT_EQ(log[0].ended - log[1].tick, r.abort_delay);
        EXPECT_LE(log[0].ended, World().tick());
        // A failed abort leaves the request to be cancelled outright.
        EXPECT_EQ(log[1].result,
                  r.abort_fails ? usb_log_entry::outcome::failed : usb_log_entry::outcome::done);
        // CancelIo is the fallback only. After an abort that worked, even a slow one, it must not
        // be called.
        EXPECT_EQ(Calls("CancelIo"), r.abort_fails ? 1u : 0u);
    }
}

TEST_F(UsbTransferTest, LateReplyWithinTheTimeoutArrives) {
    Driver().device(1)->config().reply_delay = 300;
    const auto request = SerialRequest();
    core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000);
    uint8_t buffer[64];
    const uint32_t before = World().tick();
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 64, 1000), 20);
    // The read ends when the reply arrives at about 300, not when its timeout of 1000 is over.
    EXPECT_GE(World().tick() - before, 300u);
    EXPECT_LT(World().tick() - before, 400u);
}

TEST_F(UsbTransferTest, ReplyLaterThanTheTimeoutIsAbortedAndArrivesForTheNextRead) {
    Driver().device(1)->config().reply_delay = 1500;
    const auto request = SerialRequest();
    core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000);
    uint8_t buffer[64];
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 64, 1000), velk::usb_error_timeout);
    // About 1000 of the 1500 have passed when the first read gives up, so the reply comes some 500
    // into the second. Aborting a read does not cancel the device's answer: after a timeout, the
    // next read can return the reply to the earlier request.
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 64, 1000), 20);
}

TEST_F(UsbTransferTest, TimeoutZeroTakesOnlyAReplyAlreadyThere) {
    uint8_t buffer[64];
    // Nothing has been asked of the device yet, so a read that may not wait has to time out. After
    // the write the reply is ready at once, and the same read gets all 20 bytes.
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 64, 0), velk::usb_error_timeout);
    const auto request = SerialRequest();
    core.bulk_write(handle.get(), 0x02, request.data(), 20, 0);
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 64, 0), 20);
}

TEST_F(UsbTransferTest, DeviceGoneMidExchangeFailsTheTransferWithAnIoError) {
    // The device disappears after one transfer, which lets the write succeed and leaves the read
    // to fail. The error must be the I/O error and not a timeout, so that callers can tell a lost
    // device from a slow one.
    Driver().device(1)->config().unplug_after = 1;
    const auto request = SerialRequest();
    EXPECT_EQ(core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000), 20);
    uint8_t buffer[64];
    EXPECT_EQ(core.bulk_read(handle.get(), 0x82, buffer, 64, 1000), velk::usb_error_io);
}

TEST_F(UsbTransferTest, EveryBulkCallReleasesItsEventAndRequest) {
    // The count already includes the claimed handle's driver device, so it is compared with itself
    // and not with 0. The last read covers the timeout path, where the abort has to clean up as
    // well.
    const size_t before = World().open_handles();
    const auto request = SerialRequest();
    uint8_t buffer[64];
    for (int i = 0; i < 3; ++i) {
        core.bulk_write(handle.get(), 0x02, request.data(), 20, 1000);
        core.bulk_read(handle.get(), 0x82, buffer, 64, 1000);
    }
    core.bulk_read(handle.get(), 0x82, buffer, 64, 10); // times out
    EXPECT_EQ(World().open_handles(), before);
}
