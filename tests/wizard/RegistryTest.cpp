// The registry layer of the device step: keys kept as INI files below the
// root folder of NVUPDATER_REGISTRY.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "EngineTestSupport.h"
#include "Registry.h"

namespace {

const std::string KeyPath = "Software\\Mirovanta\\Velkon";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("NVUPDATER_REGISTRY", Dir.Path().c_str(), 1); }
    void TearDown() override { unsetenv("NVUPDATER_REGISTRY"); }

    // The root key and the inner parts of the path become folders, and the last part becomes the
    // INI file.
    std::string KeyFile() const {
        return Dir.Path().string() + "/HKEY_LOCAL_MACHINE/Software/Mirovanta/Velkon.ini";
    }
    std::string FileText() const {
        std::ifstream In(KeyFile(), std::ios::binary);
        std::ostringstream S;
        S << In.rdbuf();
        return S.str();
    }
    // An ofstream does not create folders, so they are made first. The unnamed stream closes at
    // the end of its statement, so the text is in the file before the next registry call.
    void WriteKeyFile(const std::string& Text) const {
        std::filesystem::create_directories(std::filesystem::path(KeyFile()).parent_path());
        std::ofstream(KeyFile(), std::ios::binary) << Text;
    }
    // A failed open and a failed query both come back as the result, so ERROR_FILE_NOT_FOUND can
    // mean a missing key or a missing value.
    int32_t Read(const std::string& Name, uint32_t& Value) const {
        std::unique_ptr<TRegKey> Key;
        const int32_t R = RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath, KEY_QUERY_VALUE, Key);
        if (R != ERROR_SUCCESS)
            return R;
        // Goes in as the buffer's size and comes back as the value's size.
        uint32_t Size = sizeof Value;
        uint32_t Type = 0;
        const int32_t Q = RegQueryValueEx(Key.get(), Name, &Type, &Value, &Size);
        if (Q == ERROR_SUCCESS) {
            EXPECT_EQ(Type, REG_DWORD);
            EXPECT_EQ(Size, 4u);
        }
        RegCloseKey(Key);
        return Q;
    }
    // Returns the result of the create or of the set; that of the close is not passed on.
    int32_t Write(const std::string& Name, uint32_t Value) const {
        std::unique_ptr<TRegKey> Key;
        const int32_t R = RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath, REG_OPTION_NON_VOLATILE,
                                         KEY_SET_VALUE | KEY_CREATE_SUB_KEY, Key);
        if (R != ERROR_SUCCESS)
            return R;
        const int32_t W = RegSetValueEx(Key.get(), Name, REG_DWORD, &Value, sizeof Value);
        RegCloseKey(Key);
        return W;
    }

    enginetest::TTempDir Dir;
};

} // namespace

// Sets an environment variable for its lifetime.
class TEnvVar {
public:
    // The old value is copied because a later setenv may invalidate the pointer from getenv. The
    // name is kept as a pointer only, so it must outlive the object, as a literal does. A null
    // Value removes the variable.
    TEnvVar(const char* Name, const char* Value) : FName(Name) {
        if (const char* Old = std::getenv(Name))
            FOld = Old;
        if (Value)
            setenv(Name, Value, 1);
        else
            unsetenv(Name);
    }
    // An empty FOld means the variable was not set before, which differs from set but empty, so it
    // is removed again.
    ~TEnvVar() {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }

private:
    const char* FName;
    std::optional<std::string> FOld;
};

TEST_F(RegistryTest, RootFolderFromTheEnvironment) {
    EXPECT_EQ(RegistryRoot(), Dir.Path().string());
    // An empty value counts as not set, so the root falls back to XDG_CONFIG_HOME and then to
    // HOME.
    TEnvVar Own("NVUPDATER_REGISTRY", "");
    TEnvVar Home("HOME", "/home/someone");
    {
        TEnvVar Xdg("XDG_CONFIG_HOME", "/tmp/xdg");
        EXPECT_EQ(RegistryRoot(), "/tmp/xdg/nvupdater/registry");
    }
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    TEnvVar Xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(RegistryRoot(), "/home/someone/.config/nvupdater/registry");
}

TEST_F(RegistryTest, MissingKeyAndValues) {
    uint32_t V = 7;
    EXPECT_EQ(Read("Port", V), ERROR_FILE_NOT_FOUND);
    // Opening for reading never creates the key.
    EXPECT_FALSE(std::filesystem::exists(Dir.Path().string() + "/HKEY_LOCAL_MACHINE"));

    // Now the key exists, so the next failure comes from the missing value and not from the open.
    ASSERT_EQ(Write("Port", 3), ERROR_SUCCESS);
    EXPECT_EQ(Read("ManualPort", V), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Read("Port", V), ERROR_SUCCESS);
    EXPECT_EQ(V, 3u);
}

TEST_F(RegistryTest, WritesAndRereadsFourByteValues) {
    // The largest four-byte value, to show that no bit is lost or taken as a sign.
    ASSERT_EQ(Write("Port", 0xFFFFFFFFu), ERROR_SUCCESS);
    ASSERT_EQ(Write("ManualPort", 0x378), ERROR_SUCCESS);
    EXPECT_EQ(FileText(), "[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\n"
                          "Port=dword:ffffffff\n"
                          "ManualPort=dword:00000378\n");
    // Writing again replaces the value in its place.
    ASSERT_EQ(Write("port", 2), ERROR_SUCCESS);
    // The match ignores case: "port" replaces "Port", keeps its line and brings its own spelling.
    EXPECT_EQ(FileText(), "[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\n"
                          "port=dword:00000002\n"
                          "ManualPort=dword:00000378\n");
    uint32_t V = 0;
    ASSERT_EQ(Read("PORT", V), ERROR_SUCCESS); // value names ignore case
    EXPECT_EQ(V, 2u);
    ASSERT_EQ(Read("ManualPort", V), ERROR_SUCCESS);
    EXPECT_EQ(V, 0x378u);
}

TEST_F(RegistryTest, KeepsWhatElseTheFileHolds) {
    WriteKeyFile("; edited by hand\r\n[Other]\r\nPort=dword:1\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\r\nNote=kept\r\n\r\n"
                 "[Later]\r\nX=1\r\n");
    ASSERT_EQ(Write("Port", 4), ERROR_SUCCESS);
    // Line ends become plain newlines. The new value goes behind the section's last entry, before
    // the blank line that parts it from [Later], and the Port under [Other] stays 1.
    EXPECT_EQ(FileText(), "; edited by hand\n[Other]\nPort=dword:1\n\n"
                          "[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\nNote=kept\n"
                          "Port=dword:00000004\n\n[Later]\nX=1\n");
    uint32_t V = 0;
    ASSERT_EQ(Read("Port", V), ERROR_SUCCESS);
    EXPECT_EQ(V, 4u);
}

TEST_F(RegistryTest, ValuesThatAreNoFourByteNumberAreNotRead) {
    WriteKeyFile("[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\n"
                 "A=3\nB=dword:\nC=dword:123456789\nD=dword:12g\nE=DWORD:00A\n");
    uint32_t V = 0;
    // A lacks the dword prefix, B has no digits, C has nine where four bytes hold eight, and D has
    // a letter that is not hex. All are reported just like a name that is absent.
    for (const char* Name : {"A", "B", "C", "D", "Missing"})
        EXPECT_EQ(Read(Name, V), ERROR_FILE_NOT_FOUND) << Name;
    // The prefix may be in capitals and fewer than eight digits will do: 00A reads as 10.
    ASSERT_EQ(Read("E", V), ERROR_SUCCESS);
    EXPECT_EQ(V, 0xAu);
}

TEST_F(RegistryTest, QueryBufferRules) {
    ASSERT_EQ(Write("Port", 5), ERROR_SUCCESS);
    std::unique_ptr<TRegKey> Key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath, KEY_QUERY_VALUE, Key), ERROR_SUCCESS);
    // Without a buffer the query only reports the size needed, even though Size goes in as 0.
    uint32_t Size = 0;
    EXPECT_EQ(RegQueryValueEx(Key.get(), "Port", nullptr, nullptr, &Size), ERROR_SUCCESS);
    EXPECT_EQ(Size, 4u);
    uint16_t Small = 0;
    // Two bytes are too few for the value: the call reports the four it needs and leaves the
    // buffer untouched.
    Size = sizeof Small;
    EXPECT_EQ(RegQueryValueEx(Key.get(), "Port", nullptr, &Small, &Size), ERROR_MORE_DATA);
    EXPECT_EQ(Size, 4u);
    EXPECT_EQ(Small, 0);
    // A key opened for reading does not write.
    uint32_t V = 9;
    EXPECT_EQ(RegSetValueEx(Key.get(), "Port", REG_DWORD, &V, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(Key), ERROR_SUCCESS);
    // The key was given up by the first close, so a second one on the same variable is refused.
    EXPECT_EQ(RegCloseKey(Key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeysThatLeaveTheRootAreRefused) {
    std::unique_ptr<TRegKey> Key;
    // In turn: parts that climb out of the root, an empty part between two backslashes, a slash
    // that would add a folder level within one part, and no path at all.
    for (const std::string Path : {"..\\..\\etc", "Software\\\\Velkon", "Software\\a/b", ""})
        EXPECT_EQ(
            RegCreateKeyEx(HKEY_LOCAL_MACHINE, Path, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, Key),
            ERROR_FILE_NOT_FOUND)
            << Path;
    EXPECT_FALSE(Key);
}

TEST_F(RegistryTest, AKeyThatCannotBeWrittenStaysAsItWas) {
    // Root may write to a folder whatever its mode, so the refusal could not be brought about.
    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not bind root";
    ASSERT_EQ(Write("Port", 1), ERROR_SUCCESS);
    const std::string Folder = std::filesystem::path(KeyFile()).parent_path().string();
    // The folder can still be listed and entered, but no file can be created or renamed in it.
    chmod(Folder.c_str(), 0500);
    EXPECT_EQ(Write("Port", 2), ERROR_ACCESS_DENIED);
    // Write permission comes back so that the folder's contents can be deleted again after the
    // test.
    chmod(Folder.c_str(), 0700);
    uint32_t V = 0;
    ASSERT_EQ(Read("Port", V), ERROR_SUCCESS);
    EXPECT_EQ(V, 1u);
}

TEST_F(RegistryTest, ARootThatIsNoFolderSavesNothing) {
    const std::string File = Dir.Write("plain", "x");
    // Replaces the root set by SetUp with a plain file. No folder can be made below it, so the
    // create itself has to fail and hand out no key.
    setenv("NVUPDATER_REGISTRY", File.c_str(), 1);
    std::unique_ptr<TRegKey> Key;
    EXPECT_NE(RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE | KEY_CREATE_SUB_KEY, Key),
              ERROR_SUCCESS);
    EXPECT_FALSE(Key);
}
