#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "AllocationHook.h"
#include "ChildProcess.h"
#include "Settings.h"
#include "SysUtils.h"
#include "TestFiles.h"

namespace {

using namespace allocation_hook;

// The largest single allocation that Run makes.
template <class F> size_t LargestAllocationOf(F Run) {
    Largest = 0;
    Recording = true;
    Run();
    Recording = false;
    return Largest;
}

const std::string Key48 = "00112233445566778899AABBCCDDEEFF0011223344556677";

std::string SettingsText(const std::string& Extra = "") {
    return "[settings]\nTransportKey=" + Key48 + "\nTransportIV=5A\n" + Extra;
}

// Each test sets the three variables the search looks at.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("NVUPDATER_CONFIG");
        unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", (Dir.Path() / "home").c_str(), 1);
        ResetSettings();
    }
    void TearDown() override {
        unsetenv("NVUPDATER_CONFIG");
        ResetSettings();
    }

    std::string ErrorOf(const std::string& Text) {
        std::string File = Dir.Write("bad.ini", Text);
        try {
            LoadSettings(File);
        } catch (const Exception& E) {
            EXPECT_NE(E.Message().find(File), std::string::npos) << "names the file";
            return E.Message();
        }
        ADD_FAILURE() << "no error for:\n" << Text;
        return "";
    }

    TTempDir Dir;
};

TEST_F(SettingsTest, FileIsFoundByEnvironmentThenUserThenSystem) {
    // Nothing set, no user file: the system file.
    EXPECT_EQ(SettingsFileName(), "/etc/nvupdater/nvupdater.ini");

    // HOME's ~/.config once the file exists there.
    std::string HomeFile = Dir.Write("home/.config/nvupdater/nvupdater.ini", SettingsText());
    EXPECT_EQ(SettingsFileName(), HomeFile);
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(SettingsFileName(), HomeFile) << "empty XDG_CONFIG_HOME means ~/.config";
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    EXPECT_EQ(SettingsFileName(), HomeFile) << "a relative XDG_CONFIG_HOME is ignored";

    // XDG_CONFIG_HOME replaces ~/.config; without a file there, the system file.
    setenv("XDG_CONFIG_HOME", (Dir.Path() / "xdg").c_str(), 1);
    EXPECT_EQ(SettingsFileName(), "/etc/nvupdater/nvupdater.ini");
    std::string XdgFile = Dir.Write("xdg/nvupdater/nvupdater.ini", SettingsText());
    EXPECT_EQ(SettingsFileName(), XdgFile);

    // NVUPDATER_CONFIG wins, also when its file does not exist.
    std::string Missing = (Dir.Path() / "missing.ini").string();
    setenv("NVUPDATER_CONFIG", Missing.c_str(), 1);
    EXPECT_EQ(SettingsFileName(), Missing);
    try {
        Settings();
        ADD_FAILURE() << "a named file that does not exist must not fall back";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "settings file \"" + Missing + "\" not found");
    }
    setenv("NVUPDATER_CONFIG", "", 1);
    EXPECT_EQ(SettingsFileName(), XdgFile) << "an empty NVUPDATER_CONFIG counts as unset";
}

TEST_F(SettingsTest, NoFileAnywhereNamesThePlacesSearched) {
    if (std::filesystem::exists("/etc/nvupdater/nvupdater.ini"))
        GTEST_SKIP() << "this machine has a system settings file";
    try {
        Settings();
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_NE(E.Message().find((Dir.Path() / "home/.config/nvupdater/nvupdater.ini").string()),
                  std::string::npos)
            << E.Message();
        EXPECT_NE(E.Message().find("/etc/nvupdater/nvupdater.ini"), std::string::npos);
        EXPECT_NE(E.Message().find("NVUPDATER_CONFIG"), std::string::npos);
    }
}

TEST_F(SettingsTest, ReadsEverySettingAndKeepsTheDefaults) {
    TSettings S = LoadSettings(Dir.Write("a.ini", SettingsText()));
    EXPECT_EQ(S.TransportKey[0], 0x00);
    EXPECT_EQ(S.TransportKey[10], 0xAA);
    EXPECT_EQ(S.TransportKey[23], 0x77);
    EXPECT_EQ(S.TransportIV, 0x5A);
    EXPECT_EQ(S.ServerAddress, "192.0.2.1");
    EXPECT_EQ(S.ServerAddress, DefaultServerAddress);
    EXPECT_EQ(S.ExpectedPersonalizer, DefaultExpectedPersonalizer);
    EXPECT_EQ(S.UsbVendorId, DefaultUsbVendorId);

    std::string File =
        Dir.Write("b.ini", "; comment\n[Settings]\n"
                           "transportkey = \"00112233445566778899aabbccddeeff0011223344556677\"\n"
                           "TransportIV=ff\nServerAddress= updates.example.com:8080 \n"
                           "ExpectedPersonalizer=0x4090\nUsbVendorId=4660\n");
    S = LoadSettings(File);
    EXPECT_EQ(S.FileName, File);
    EXPECT_EQ(S.TransportKey[10], 0xAA) << "lower-case hex digits";
    EXPECT_EQ(S.TransportIV, 0xFF);
    EXPECT_EQ(S.ServerAddress, "updates.example.com:8080");
    EXPECT_EQ(S.ExpectedPersonalizer, 0x4090);
    EXPECT_EQ(S.UsbVendorId, 4660);
}

TEST_F(SettingsTest, ExampleFileLoadsWithTheBuiltInValues) {
    TSettings S = LoadSettings(NV_EXAMPLE_SETTINGS);
    EXPECT_EQ(S.TransportKey[23], 0x17);
    EXPECT_EQ(S.ServerAddress, DefaultServerAddress);
    EXPECT_EQ(S.ExpectedPersonalizer, DefaultExpectedPersonalizer);
    EXPECT_EQ(S.UsbVendorId, DefaultUsbVendorId);
}

TEST_F(SettingsTest, MalformedSettingsAreClearErrors) {
    struct TCase {
        std::string Text;
        std::string Setting;
        std::string Fragment;
    };
    const TCase Cases[] = {
        {"[settings]\nTransportIV=5A\n", "TransportKey", "is missing; it must be 48 hex digits"},
        {"[settings]\nTransportKey=\nTransportIV=5A\n", "TransportKey", "is missing"},
        {"[other]\nTransportKey=" + Key48 + "\n[settings]\nTransportIV=5A\n", "TransportKey",
         "is missing"},
        {"[settings]\nTransportKey=" + Key48.substr(1) + "\nTransportIV=5A\n", "TransportKey",
         "must be 48 hex digits (the 24-byte transport key shared with the update server), but "
         "has 47 characters"},
        {"[settings]\nTransportKey=" + Key48 + "0\nTransportIV=5A\n", "TransportKey",
         "has 49 characters"},
        {"[settings]\nTransportKey=" + Key48.substr(0, 40) + "G1223344\nTransportIV=5A\n",
         "TransportKey", "character 41 is not a hex digit"},
        {"[settings]\nTransportKey=" + Key48 + "\n", "TransportIV",
         "is missing; it must be 2 hex digits"},
        {"[settings]\nTransportKey=" + Key48 + "\nTransportIV=5\n", "TransportIV",
         "has 1 characters"},
        {"[settings]\nTransportKey=" + Key48 + "\nTransportIV=0x5A\n", "TransportIV",
         "has 4 characters"},
        {"[settings]\nTransportKey=" + Key48 + "\nTransportIV=5Z\n", "TransportIV",
         "character 2 is not a hex digit"},
        {SettingsText("UsbVendorId=0x1G\n"), "UsbVendorId", "is \"0x1G\"; it must be a number"},
        {SettingsText("UsbVendorId=65536\n"), "UsbVendorId", "from 0 to 65535"},
        {SettingsText("UsbVendorId=0x10000\n"), "UsbVendorId", "must be a number"},
        {SettingsText("UsbVendorId=-1\n"), "UsbVendorId", "must be a number"},
        {SettingsText("UsbVendorId=0x\n"), "UsbVendorId", "must be a number"},
        {SettingsText("ExpectedPersonalizer=12 34\n"), "ExpectedPersonalizer", "must be a number"},
        {SettingsText("ExpectedPersonalizer=+5\n"), "ExpectedPersonalizer", "must be a number"},
        {SettingsText("ServerAddress=http://192.0.2.7\n"), "ServerAddress",
         "without scheme or path"},
        {SettingsText("ServerAddress=192.0.2.7/other\n"), "ServerAddress", "without scheme"},
        {SettingsText("ServerAddress=a b\n"), "ServerAddress", "without scheme"},
        // Addresses the post would refuse as a URL.
        {SettingsText("ServerAddress=h:99999\n"), "ServerAddress",
         "is \"h:99999\"; it must be a host name or address with an optional \":port\" (1 to "
         "65535), without scheme or path"},
        {SettingsText("ServerAddress=:\n"), "ServerAddress", "is \":\"; it must be a host"},
        {SettingsText("ServerAddress=[\n"), "ServerAddress", "is \"[\"; it must be a host"},
        {SettingsText("ServerAddress=h:0\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=h:\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=:80\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=h:80:81\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=h:+80\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=[::1\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=[]\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=[:]\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=[fffff::]\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=[::1]x\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=::1\n"), "ServerAddress", "(1 to 65535)"},
        {SettingsText("ServerAddress=h]\n"), "ServerAddress", "(1 to 65535)"},
        // Control and 8-bit bytes of the file are written as \xNN.
        {SettingsText("UsbVendorId=1\x01\xE9\x7F\n"), "UsbVendorId",
         "is \"1\\x01\\xE9\\x7F\"; it must be a number"},
        {SettingsText("ServerAddress=h\x1B[2J\xFF\n"), "ServerAddress",
         "is \"h\\x1B[2J\\xFF\"; it must be a host"},
        {SettingsText("ServerAddress=a\"b\\c\n"), "ServerAddress",
         "is \"a\\x22b\\x5Cc\"; it must be a host"},
    };
    for (const auto& C : Cases) {
        std::string Msg = ErrorOf(C.Text);
        EXPECT_NE(Msg.find(C.Setting + " in section [settings]"), std::string::npos) << Msg;
        EXPECT_NE(Msg.find(C.Fragment), std::string::npos) << Msg;
        // The key is a secret: no part of it goes into a message.
        EXPECT_EQ(Msg.find(Key48.substr(0, 16)), std::string::npos) << Msg;
        EXPECT_TRUE(std::none_of(Msg.begin(), Msg.end(), [](char C) {
            return C < 0x20 || C >= 0x7F;
        })) << Msg;
    }
}

TEST_F(SettingsTest, ServerAddressesInTheFormsAllowed) {
    for (std::string A :
         {"192.0.2.7", "192.0.2.7:1", "h:65535", "updates.example.com:8080", "my_host-2", "[::1]",
          "[::1]:8080", "[2001:db8::1]:443", "[::ffff:192.0.2.1]"}) {
        std::string File = Dir.Write("a.ini", SettingsText("ServerAddress=" + A + "\n"));
        EXPECT_EQ(LoadSettings(File).ServerAddress, A);
    }
}

TEST_F(SettingsTest, LoadAllocatesForTheFileNotForTheLimit) {
    const std::string Small = Dir.Write("small.ini", SettingsText());
    EXPECT_LT(LargestAllocationOf([&] { LoadSettings(Small); }), 4096u);
    setenv("NVUPDATER_CONFIG", Small.c_str(), 1);
    EXPECT_LT(LargestAllocationOf([] { ReadUsbVendorId(); }), 4096u);
}

// The message of LoadSettings in a child process that runs without root
// rights (CI runs as root, which may read any file); "loaded" when it raises
// nothing.
std::string ErrorAsUser(const std::string& File) {
    return nvtest::InChildWithoutRoot([&] {
        try {
            LoadSettings(File);
        } catch (const Exception& E) {
            return E.Message();
        }
        return std::string("loaded");
    });
}

TEST_F(SettingsTest, FilesThatCannotBeReadAreNamedWithWhatIsWrong) {
    const std::string Folder = (Dir.Path() / "folder.ini").string();
    std::filesystem::create_directory(Folder);
    const std::string Fifo = (Dir.Path() / "fifo.ini").string();
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    // Valid settings, padded by a comment to the limit and one byte past it.
    const size_t Limit = 1u << 20;
    const std::string Head = SettingsText() + ";";
    const std::string AtLimit =
        Dir.Write("limit.ini", Head + std::string(Limit - Head.size() - 1, 'x') + "\n");
    const std::string Big =
        Dir.Write("big.ini", Head + std::string(Limit - Head.size(), 'x') + "\n");
    struct {
        std::string File, What;
    } Cases[] = {
        {Folder, "is not a regular file"},
        {Fifo, "is not a regular file"},
        {Big, "is larger than 1048576 bytes"},
    };
    for (const auto& C : Cases) {
        try {
            LoadSettings(C.File);
            ADD_FAILURE() << C.File << ": no error";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), "settings file \"" + C.File + "\" " + C.What);
        }
    }
    EXPECT_EQ(LoadSettings(AtLimit).TransportIV, 0x5A);

    // A file without read rights; the folder stays open to every user.
    std::filesystem::permissions(Dir.Path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    const std::string Locked = Dir.Write("locked.ini", SettingsText());
    std::filesystem::permissions(Locked, std::filesystem::perms::none);
    EXPECT_EQ(ErrorAsUser(Locked),
              "settings file \"" + Locked + "\" cannot be read: Permission denied");
    std::filesystem::permissions(Locked, std::filesystem::perms::owner_read);
    EXPECT_EQ(ErrorAsUser(Locked),
              "settings file \"" + Locked + "\" cannot be read: Permission denied");
    std::filesystem::permissions(Locked, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::others_read);
    EXPECT_EQ(ErrorAsUser(Locked), "loaded");
}

TEST_F(SettingsTest, ProcessSettingsAreLoadedOnceUntilReset) {
    std::string File = Dir.Write("p.ini", SettingsText("UsbVendorId=1\n"));
    setenv("NVUPDATER_CONFIG", File.c_str(), 1);
    EXPECT_EQ(Settings().UsbVendorId, 1);
    Dir.Write("p.ini", SettingsText("UsbVendorId=2\n"));
    EXPECT_EQ(Settings().UsbVendorId, 1);
    ResetSettings();
    EXPECT_EQ(Settings().UsbVendorId, 2);

    // A failed load is not kept: mending the file is enough.
    Dir.Write("p.ini", "[settings]\n");
    ResetSettings();
    EXPECT_THROW(Settings(), Exception);
    Dir.Write("p.ini", SettingsText("UsbVendorId=3\n"));
    EXPECT_EQ(Settings().UsbVendorId, 3);
}

TEST_F(SettingsTest, UsbVendorIdNeverRaises) {
    std::string File = (Dir.Path() / "v.ini").string();
    setenv("NVUPDATER_CONFIG", File.c_str(), 1);
    EXPECT_EQ(ReadUsbVendorId(), DefaultUsbVendorId) << "no file";
    Dir.Write("v.ini", "[settings]\nUsbVendorId=0x04D8\n");
    EXPECT_EQ(ReadUsbVendorId(), 0x04D8) << "needs no transport key";
    Dir.Write("v.ini", "[settings]\nUsbVendorId=vendor\n");
    EXPECT_EQ(ReadUsbVendorId(), DefaultUsbVendorId) << "malformed";
    Dir.Write("v.ini", "[settings]\n");
    EXPECT_EQ(ReadUsbVendorId(), DefaultUsbVendorId) << "missing";

    // The settings file's rules: a file past the limit, or not a regular
    // file, is not read at all.
    const std::string Value = "[settings]\nUsbVendorId=0x04D8\n";
    Dir.Write("v.ini", Value + ";" + std::string(1u << 20, 'x') + "\n");
    EXPECT_EQ(ReadUsbVendorId(), DefaultUsbVendorId) << "larger than the limit";
    std::filesystem::remove(File);
    std::filesystem::create_directory(File);
    EXPECT_EQ(ReadUsbVendorId(), DefaultUsbVendorId) << "a folder";
}

TEST_F(SettingsTest, UsbVendorIdFailsWhenAnAllocationFails) {
    // A failed allocation must not turn into the built-in vendor id: the bus
    // scan would look for another maker's device.
    std::string File = Dir.Write("v.ini", "[settings]\nUsbVendorId=0x04D8\n");
    setenv("NVUPDATER_CONFIG", File.c_str(), 1);
    bool Done = false;
    for (long N = 0; !Done && N < 10000; ++N) {
        FailAfter = N;
        try {
            const uint16_t V = ReadUsbVendorId();
            Done = FailAfter.exchange(-1) >= 0; // no allocation failed
            EXPECT_EQ(V, 0x04D8) << "allocation " << N << " failed";
        } catch (const std::bad_alloc&) {
            FailAfter = -1;
        }
    }
    EXPECT_TRUE(Done);
}

} // namespace
