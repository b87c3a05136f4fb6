// The configuration descriptor walk, on byte strings of our own.

#include "velklib/usb_core.h"

#include <gtest/gtest.h>

#include <vector>

using velk::usb_config;
using velk::usb_core;
using bytes = std::vector<uint8_t>;

namespace {

bytes Join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes Config(uint16_t total, uint8_t interfaces) {
    return {
        9,    2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), interfaces, 1, 0,
        0x80, 50};
}
bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    return {9, 4, number, alternate, endpoints, 0xFF, 0, 0, 0};
}
bytes Endpoint(uint8_t address) {
    return {7, 5, address, 2, 64, 0, 0};
}
bytes AudioEndpoint(uint8_t address) {
    return {9, 5, address, 1, 0x20, 0, 1, 4, 0x83};
}
bytes Class(uint8_t length, uint8_t type = 0x24) {
    bytes b(length, 0xC5);
    if (length > 0)
        b[0] = length;
    if (length > 1)
        b[1] = type;
    return b;
}

int Parse(usb_config& config, const bytes& b) {
    return usb_core::parse_configuration(config, b.data(), b.size());
}

bytes WithTotal(bytes b) {
    b[2] = static_cast<uint8_t>(b.size());
    b[3] = static_cast<uint8_t>(b.size() >> 8);
    return b;
}

} // namespace

TEST(UsbParseLayout, BytesAndLittleEndianWords) {
    const uint8_t source[] = {0x12, 0x01, 0x00, 0x02, 0xFF};
    uint16_t fields[4] = {};
    EXPECT_EQ(usb_core::parse_layout(source, sizeof source, "bbwb", fields), 5);
    EXPECT_EQ(fields[0], 0x12);
    EXPECT_EQ(fields[1], 0x01);
    EXPECT_EQ(fields[2], 0x0200);
    EXPECT_EQ(fields[3], 0xFF);
    EXPECT_EQ(usb_core::parse_layout(source, sizeof source, "bb", fields), 2);
    // Never past the bytes given.
    EXPECT_EQ(usb_core::parse_layout(source, 4, "bbwb", fields), -1);
    EXPECT_EQ(usb_core::parse_layout(source, 3, "bbw", fields), -1);
}

TEST(UsbParseConfiguration, TheVelkDevicesSet) {
    const bytes b =
        WithTotal(Join({Config(0, 1), Interface(0, 0, 2), Endpoint(0x82), Endpoint(0x02)}));
    usb_config c;
    ASSERT_EQ(Parse(c, b), 0);
    EXPECT_EQ(c.bLength, 9);
    EXPECT_EQ(c.wTotalLength, 32);
    EXPECT_EQ(c.bConfigurationValue, 1);
    EXPECT_EQ(c.bmAttributes, 0x80);
    EXPECT_EQ(c.MaxPower, 50);
    EXPECT_TRUE(c.extra.empty());
    ASSERT_EQ(c.interfaces.size(), 1u);
    ASSERT_EQ(c.interfaces[0].altsettings.size(), 1u);
    const auto& s = c.interfaces[0].altsettings[0];
    EXPECT_EQ(s.bInterfaceClass, 0xFF);
    ASSERT_EQ(s.endpoints.size(), 2u);
    EXPECT_EQ(s.endpoints[0].bEndpointAddress, 0x82);
    EXPECT_EQ(s.endpoints[0].bmAttributes, 2);
    EXPECT_EQ(s.endpoints[0].wMaxPacketSize, 64);
    EXPECT_EQ(s.endpoints[0].bRefresh, 0);
    EXPECT_EQ(s.endpoints[1].bEndpointAddress, 0x02);
}

TEST(UsbParseConfiguration, ExtraBytesGoToTheLevelBeforeThem) {
    const bytes b = WithTotal(
        Join({Config(0, 2), Class(5, 0x21), Interface(0, 0, 1), Class(4, 0x24), Class(3, 0x25),
              AudioEndpoint(0x81), Class(6, 0x25), Class(4, 0x0B), Interface(1, 0, 0)}));
    usb_config c;
    ASSERT_EQ(Parse(c, b), 0);
    EXPECT_EQ(c.extra, Class(5, 0x21));
    ASSERT_EQ(c.interfaces.size(), 2u);
    const auto& s = c.interfaces[0].altsettings.at(0);
    EXPECT_EQ(s.extra, Join({Class(4, 0x24), Class(3, 0x25)}));
    ASSERT_EQ(s.endpoints.size(), 1u);
    const auto& e = s.endpoints[0];
    EXPECT_EQ(e.bLength, 9);
    EXPECT_EQ(e.bRefresh, 4);
    EXPECT_EQ(e.bSynchAddress, 0x83);
    EXPECT_EQ(e.extra, Join({Class(6, 0x25), Class(4, 0x0B)}));
    EXPECT_EQ(c.interfaces[1].altsettings.at(0).bInterfaceNumber, 1);
}

TEST(UsbParseConfiguration, AlternateSettingsOfOneInterface) {
    const bytes b =
        WithTotal(Join({Config(0, 1), Interface(0, 0, 0), Interface(0, 1, 2), Endpoint(0x81),
                        Endpoint(0x01), Interface(0, 2, 1), Endpoint(0x83)}));
    usb_config c;
    ASSERT_EQ(Parse(c, b), 0);
    const auto& settings = c.interfaces.at(0).altsettings;
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[1].bAlternateSetting, 1);
    EXPECT_EQ(settings[1].endpoints.size(), 2u);
    EXPECT_EQ(settings[2].endpoints.at(0).bEndpointAddress, 0x83);
}

TEST(UsbParseConfiguration, InterfaceEndsAtAConfigurationDescriptor) {
    const bytes b = WithTotal(
        Join({Config(0, 1), Interface(0, 0, 2), Config(9, 1), Endpoint(0x81), Endpoint(0x01)}));
    usb_config c;
    ASSERT_EQ(Parse(c, b), 0);
    const auto& s = c.interfaces.at(0).altsettings.at(0);
    EXPECT_EQ(s.bNumEndpoints, 2);
    EXPECT_TRUE(s.endpoints.empty());
}

TEST(UsbParseConfiguration, EndpointSlotOnAnotherDescriptorStaysZero) {
    // bNumEndpoints says 2; only one endpoint descriptor follows, then an
    // interface descriptor that the second slot does not read.
    const bytes b =
        WithTotal(Join({Config(0, 2), Interface(0, 0, 2), Endpoint(0x81), Interface(1, 0, 0)}));
    usb_config c;
    ASSERT_EQ(Parse(c, b), 0);
    const auto& s = c.interfaces.at(0).altsettings.at(0);
    ASSERT_EQ(s.endpoints.size(), 2u);
    EXPECT_EQ(s.endpoints[0].bEndpointAddress, 0x81);
    EXPECT_EQ(s.endpoints[1].bLength, 0);
    EXPECT_EQ(c.interfaces.at(1).altsettings.at(0).bInterfaceNumber, 1);
}

TEST(UsbParseConfiguration, FewerInterfacesThanAnnouncedLeaveTheRestEmpty) {
    const bytes b = WithTotal(Join({Config(0, 3), Interface(0, 0, 0)}));
    usb_config c;
    ASSERT_EQ(Parse(c, b), 0);
    ASSERT_EQ(c.interfaces.size(), 3u);
    EXPECT_EQ(c.interfaces[0].altsettings.size(), 1u);
    EXPECT_TRUE(c.interfaces[1].altsettings.empty());
    EXPECT_TRUE(c.interfaces[2].altsettings.empty());
}

// Sets that fail, each with what the parse had filled in by then.
struct FailCase {
    const char* name;
    bytes data;
    size_t interfaces;
};

class UsbParseFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(UsbParseFailureTest, ParseFails) {
    usb_config c;
    EXPECT_EQ(Parse(c, GetParam().data), -1);
    EXPECT_EQ(c.interfaces.size(), GetParam().interfaces);
}

INSTANTIATE_TEST_SUITE_P(
    Broken, UsbParseFailureTest,
    ::testing::Values(
        FailCase{"Empty", {}, 0},
        FailCase{"ShorterThanAConfigurationDescriptor", {9, 2, 9, 0, 0, 1, 0, 0x80}, 0},
        FailCase{"ThirtyThreeInterfaces", WithTotal(Join({Config(0, 33), Interface(0, 0, 0)})), 0},
        FailCase{"ThirtyThreeEndpoints", WithTotal(Join({Config(0, 1), Interface(0, 0, 33)})), 1},
        FailCase{"ExtraOfLengthZero",
                 WithTotal(Join({Config(0, 1), {0, 0x24, 0, 0}, Interface(0, 0, 0)})), 1},
        FailCase{"ExtraOfLengthOne", WithTotal(Join({Config(0, 1), Interface(0, 0, 0), {1, 0x24}})),
                 1},
        FailCase{"ExtraLongerThanTheRest",
                 WithTotal(Join({Config(0, 1), Interface(0, 0, 0), {40, 0x24, 0, 0}})), 1},
        FailCase{"EndpointLongerThanTheRest",
                 WithTotal(Join({Config(0, 1), Interface(0, 0, 1), {7, 5, 0x81, 2, 64}})), 1},
        FailCase{"EndpointTooShortForItsFields",
                 WithTotal(Join({Config(0, 1), Interface(0, 0, 1), {4, 5, 0x81, 2}})), 1},
        FailCase{"EndpointHeaderCutOff", WithTotal(Join({Config(0, 1), Interface(0, 0, 1), {7}})),
                 1},
        FailCase{"EndpointMissing", WithTotal(Join({Config(0, 1), Interface(0, 0, 1)})), 1},
        FailCase{"ConfigurationLongerThanTotal", Join({{10, 2, 9, 0, 1, 1, 0, 0x80, 50, 0}}), 1},
        FailCase{"InterfaceLongerThanTheRest",
                 WithTotal(Join({Config(0, 1), {20, 4, 0, 0, 0, 0xFF, 0, 0, 0}})), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbParseConfiguration, WalkStopsAtTheBytesReceivedWhateverTotalSays) {
    // wTotalLength claims 200 bytes; 32 came.
    bytes b = Join({Config(200, 1), Interface(0, 0, 2), Endpoint(0x82), Endpoint(0x02)});
    usb_config c;
    EXPECT_EQ(Parse(c, b), 0);
    EXPECT_EQ(c.interfaces.at(0).altsettings.at(0).endpoints.size(), 2u);
    // And a total below the bytes received ends the walk there.
    b = Join({Config(18, 1), Interface(0, 0, 2), Endpoint(0x82), Endpoint(0x02)});
    usb_config d;
    EXPECT_EQ(Parse(d, b), -1); // its endpoints lie beyond the 18 bytes
}

TEST(UsbParseEndpoint, NotAnEndpointConsumesNothing) {
    const bytes b = Interface(0, 0, 0);
    velk::usb_endpoint e;
    EXPECT_EQ(usb_core::parse_endpoint(e, b.data(), b.size()), 0);
    EXPECT_EQ(e.bLength, 0);
    const bytes f = Join({Endpoint(0x81), Class(3)});
    EXPECT_EQ(usb_core::parse_endpoint(e, f.data(), f.size()), 10);
    EXPECT_EQ(e.extra, Class(3));
}
