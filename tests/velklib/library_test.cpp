// The built libraries as a program sees them: their dynamic symbol tables,
// and the sim build loaded with dlopen and driven through its C interface,
// set up by a scenario file.

#include "TestFiles.h"
#include "velklib/VelkLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The names that a shared library defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), {});
    if (image.size() < sizeof(Elf64_Ehdr))
        throw std::runtime_error("not an ELF file: " + path);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file: " + path);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    std::set<std::string> names;
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const auto* symbols =
            reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 1; s < count; ++s) {
            const int binding = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx == SHN_UNDEF ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
                continue;
            names.insert(image.data() + strings.sh_offset + symbols[s].st_name);
        }
    }
    return names;
}

const std::set<std::string> exports = {
    "set_communication_type", "lpt_open",     "lpt_close",    "reset_velk", "velk_serial",
    "velk_version_ex",        "usb_u2l_open", "usb_u2l_close"};

TEST(VelkLibExports, EachBuildExportsExactlyTheEightFunctions) {
    for (const char* path : {VELKLIB_PRODUCT_PATH, VELKLIB_SIM_PATH}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DefinedDynamicSymbols(path), exports);
    }
}

// The eight exports of one loaded copy of the library.
struct velklib_api {
    decltype(&::set_communication_type) set_communication_type;
    decltype(&::lpt_open) lpt_open;
    decltype(&::lpt_close) lpt_close;
    decltype(&::reset_velk) reset_velk;
    decltype(&::velk_serial) velk_serial;
    decltype(&::velk_version_ex) velk_version_ex;
    decltype(&::usb_u2l_open) usb_u2l_open;
    decltype(&::usb_u2l_close) usb_u2l_close;
};

class TempFolder : public TTempDir {
public:
    fs::path operator/(const std::string& name) const { return Path() / name; }
    const fs::path& path() const { return Path(); }
};

// Loads the sim build with a scenario; unloads it at the end of the scope.
class SimLibrary {
public:
    SimLibrary(const fs::path& library, const fs::path& scenario_file) {
        setenv("VELKSIM_SCENARIO", scenario_file.c_str(), 1);
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        unsetenv("VELKSIM_SCENARIO");
        if (handle_ == nullptr)
            throw std::runtime_error(dlerror());
        api.set_communication_type =
            Bind<decltype(api.set_communication_type)>("set_communication_type");
        api.lpt_open = Bind<decltype(api.lpt_open)>("lpt_open");
        api.lpt_close = Bind<decltype(api.lpt_close)>("lpt_close");
        api.reset_velk = Bind<decltype(api.reset_velk)>("reset_velk");
        api.velk_serial = Bind<decltype(api.velk_serial)>("velk_serial");
        api.velk_version_ex = Bind<decltype(api.velk_version_ex)>("velk_version_ex");
        api.usb_u2l_open = Bind<decltype(api.usb_u2l_open)>("usb_u2l_open");
        api.usb_u2l_close = Bind<decltype(api.usb_u2l_close)>("usb_u2l_close");
    }
    ~SimLibrary() { Unload(); }
    void Unload() {
        if (handle_ != nullptr)
            dlclose(handle_);
        handle_ = nullptr;
    }

    velklib_api api{};

private:
    template <typename F> F Bind(const char* name) {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F>(symbol);
    }
    void* handle_ = nullptr;
};

class SimLibraryTest : public ::testing::Test {
protected:
    fs::path Scenario(const std::string& text) {
        const fs::path file = folder / "scenario.txt";
        std::ofstream(file) << "log = " << log_file.string() << "\n" << text;
        return file;
    }

    std::vector<std::string> Log() const {
        std::ifstream file(log_file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

    // The port writes of the log, without their ticks: "out 0x037A 0x04".
    std::vector<std::string> PortWrites() const {
        std::vector<std::string> writes;
        for (const std::string& line : Log()) {
            if (line.rfind("port ", 0) != 0 || line.find(" out ") == std::string::npos)
                continue;
            writes.push_back(line.substr(line.find(" out ") + 1));
        }
        return writes;
    }

    TempFolder folder;
    fs::path log_file = folder / "world.log";
};

TEST_F(SimLibraryTest, ProgramReadsTheModelsSerialAndVersionWords) {
    const fs::path scenario = Scenario("lpt.base = 0x278\n"
                                       "lpt.serial = 305419896\n"
                                       "lpt.version = 0x101, 0xB0C, 0x203, 0xF0C, 0x3F\n"
                                       "lpt.boot_loader = yes\n");
    SimLibrary library(VELKLIB_SIM_PATH, scenario);
    const velklib_api& velk = library.api;
    EXPECT_EQ(velk.set_communication_type(0), 0);
    ASSERT_EQ(velk.lpt_open(0x278, ""), 1);
    uint8_t reply = 0;
    EXPECT_EQ(velk.reset_velk(1, &reply), 0);
    uint32_t serial = 0;
    EXPECT_EQ(velk.velk_serial(&serial), 1);
    EXPECT_EQ(serial, 305419896u);
    velk_version_info info{};
    EXPECT_EQ(velk.velk_version_ex(&info), 1);
    EXPECT_EQ(info.boot_version, 0x101u);
    EXPECT_EQ(info.boot_crc, 0xB0Cu);
    EXPECT_EQ(info.firmware_version, 0x203u); // started from the boot loader
    EXPECT_EQ(info.firmware_crc, 0xF0Cu);
    EXPECT_EQ(info.lock_bits, 0x3Fu);
    EXPECT_EQ(velk.lpt_close(), 1);
    EXPECT_EQ(velk.usb_u2l_open(), 0);
    velk.usb_u2l_close();
}

TEST_F(SimLibraryTest, ProbeOfAnEmptyPortFails) {
    SimLibrary library(VELKLIB_SIM_PATH, Scenario("lpt.base = 0x3BC\n"));
    ASSERT_EQ(library.api.lpt_open(0x378, ""), 1);
    uint8_t reply = 0;
    EXPECT_EQ(library.api.reset_velk(1, &reply), -1);
    EXPECT_EQ(library.api.lpt_close(), 1);
}

TEST_F(SimLibraryTest, UnloadingPutsAnOpenPortsRegistersBack) {
    SimLibrary library(VELKLIB_SIM_PATH, Scenario("lpt.control = 0xC4\nlpt.ecr = 0x94\n"));
    ASSERT_EQ(library.api.lpt_open(0x378, ""), 1);
    library.Unload();
    const auto writes = PortWrites();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], "out 0x077A 0x34"); // open: byte mode
    EXPECT_EQ(writes[writes.size() - 2], "out 0x077A 0x94");
    EXPECT_EQ(writes.back(), "out 0x037A 0xC4");
}

TEST_F(SimLibraryTest, UnloadingAClosedLibraryTouchesNoPort) {
    SimLibrary library(VELKLIB_SIM_PATH, Scenario(""));
    uint8_t reply = 0x99;
    EXPECT_EQ(library.api.reset_velk(1, &reply), -1); // before any open
    EXPECT_EQ(reply, 0x99);
    ASSERT_EQ(library.api.lpt_open(0x378, ""), 1);
    EXPECT_EQ(library.api.lpt_close(), 1);
    const size_t writes = PortWrites().size();
    library.Unload();
    EXPECT_EQ(PortWrites().size(), writes);
}

TEST_F(SimLibraryTest, DriverFileIsTakenFromTheLibrarysFolderNotTheWorkingDirectory) {
    // A copy of the library in a folder of its own, the driver file planted
    // in the working directory only.
    const fs::path library_folder = folder / "lib";
    const fs::path working = folder / "cwd";
    fs::create_directories(library_folder);
    fs::create_directories(working);
    fs::copy_file(VELKLIB_SIM_PATH, library_folder / "libVelkLib.so");
    std::ofstream(working / "PortTalk.sys") << "planted";
    const fs::path scenario = Scenario("porttalk.service = missing\n");
    const fs::path previous = fs::current_path();
    fs::current_path(working);

    int32_t opened = -1;
    {
        SimLibrary library(library_folder / "libVelkLib.so", scenario);
        opened = library.api.lpt_open(0x378, "");
    }
    const auto log = Log();
    std::ofstream(library_folder / "PortTalk.sys") << "driver";
    int32_t opened_with_driver = -1;
    {
        SimLibrary library(library_folder / "libVelkLib.so", scenario);
        opened_with_driver = library.api.lpt_open(0x378, "");
        library.api.lpt_close();
    }
    fs::current_path(previous);

    EXPECT_EQ(opened, 0);
    const std::string copy = "call CopyFile " + library_folder.string() + "/PortTalk.sys -> ";
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const std::string& line) { return line.rfind(copy, 0) == 0; }),
              log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "call CreateService PortTalk"), log.end());
    EXPECT_EQ(opened_with_driver, 1);
    const auto second = Log();
    EXPECT_NE(std::find(second.begin(), second.end(), "call CreateService PortTalk"), second.end());
}

TEST_F(SimLibraryTest, EachLoadStartsFromTheLibrarysInitialState) {
    const fs::path scenario = Scenario("lpt.fault = never_ready\n");
    for (int load = 0; load < 2; ++load) {
        SimLibrary library(VELKLIB_SIM_PATH, scenario);
        ASSERT_EQ(library.api.lpt_open(0x378, ""), 1); // the type is 0 again
        uint8_t reply = 0;
        EXPECT_EQ(library.api.reset_velk(1, &reply), -1);
        // The first handshake waited first_byte_timeout = 5000 ms of virtual time.
        const auto log = Log();
        size_t status_reads = 0;
        for (const auto& line : log)
            if (line.find(" in 0x0379 ") != std::string::npos)
                ++status_reads;
        EXPECT_EQ(status_reads, 5001u);
        library.api.set_communication_type(1); // left behind for the next load
        library.api.lpt_close();
    }
}

TEST(VelkSimScenario, BrokenScenarioStopsTheLoadingProgram) {
    TempFolder folder;
    const fs::path file = folder / "bad.txt";
    std::ofstream(file) << "lpt.fault = sometimes\n";
    EXPECT_DEATH(
        {
            setenv("VELKSIM_SCENARIO", file.c_str(), 1);
            dlopen(VELKLIB_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
        },
        "scenario line 1: unknown fault");
}

} // namespace
