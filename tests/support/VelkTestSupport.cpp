#include "VelkTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace velktest {

namespace {

constexpr const char* ChildMark = "VELKTEST_CHILD_DIR";
// Bound of one child run; a hanging device wait must not hang the suite.
constexpr auto ChildLimit = std::chrono::seconds(120);

std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TDeviceCallListener& Listener() {
    static TDeviceCallListener listener;
    return listener;
}

} // namespace

bool InDeviceChild() {
    const char* dir = std::getenv(ChildMark);
    return dir && *dir;
}

bool RunWithDevice(const std::string& Scenario) {
    if (InDeviceChild())
        return false;
    const TTempDir Folder;
    const std::string folder = Folder.Path().string();
    const std::string scenarioFile = folder + "/device.scenario";
    const std::string outputFile = folder + "/output.txt";
    {
        std::ofstream out(scenarioFile, std::ios::binary);
        out << Scenario << "\nlog = " << folder << "/device.log\n";
    }

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> args = {"/proc/self/exe", filter, "--gtest_color=no"};
    // The child runs exactly this case and writes no report of its own.
    std::vector<std::string> env = nvtest::ChildEnvironment(
        {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_FILTER"},
        {"VELKSIM_SCENARIO=" + scenarioFile, std::string(ChildMark) + "=" + folder});
    const std::vector<char*> argv = nvtest::CStrings(args), envp = nvtest::CStrings(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start the child: " << std::strerror(spawned);
        return true;
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + ChildLimit;
    bool ended = false;
    while (!ended) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) {
            ended = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end within its bound";
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::string output = ReadAll(outputFile);
    if (ended) {
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(passed) << "the child run failed; its output:\n" << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos)
            << "the child did not run exactly this case; its output:\n"
            << output;
    }
    return true;
}

std::vector<std::string> DeviceLog() {
    std::vector<std::string> lines;
    const char* dir = std::getenv(ChildMark);
    if (!dir)
        return lines;
    std::istringstream in(ReadAll(std::string(dir) + "/device.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string LoadedVelkLibFolder() {
    void* symbol = dlsym(RTLD_DEFAULT, "velk_version_ex");
    Dl_info where{};
    if (!symbol || !dladdr(symbol, &where) || !where.dli_fname)
        return {};
    std::error_code ec;
    const auto path = std::filesystem::canonical(where.dli_fname, ec);
    return (ec ? std::filesystem::path(where.dli_fname) : path).parent_path().string();
}

std::string SimulatorFolder() {
    std::error_code ec;
    const auto path = std::filesystem::canonical(VELKTEST_SIM_DIR, ec);
    return ec ? std::string(VELKTEST_SIM_DIR) : path.string();
}

void SetDeviceCallListener(TDeviceCallListener L) {
    Listener() = std::move(L);
}

void ReportDeviceCall(const std::string& Call) {
    if (Listener())
        Listener()(Call);
}

} // namespace velktest
