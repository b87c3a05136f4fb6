// The program where no display can be opened: one line naming what is
// missing and exit code 2, before Qt's display platform would abort.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

struct TRun {
    int Status = -1;
    std::string Err;
};

// Runs the program with Args, without DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM but with Extra; bounded, and without a core file.
TRun RunProgram(const std::vector<std::string>& Args, const std::vector<std::string>& Extra) {
    std::vector<std::string> Env =
        nvtest::ChildEnvironment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, Extra);
    std::vector<std::string> Argv = {NV_PROGRAM};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    const std::vector<char*> A = nvtest::CStrings(Argv), E = nvtest::CStrings(Env);

    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t Child = fork();
    if (Child == 0) {
        const rlimit NoCore{0, 0};
        setrlimit(RLIMIT_CORE, &NoCore);
        dup2(Pipe[1], 2);
        execve(NV_PROGRAM, A.data(), E.data());
        _exit(127);
    }
    close(Pipe[1]);
    TRun R;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd P{Pipe[0], POLLIN, 0};
        if (poll(&P, 1, 100) > 0) {
            char Buf[4096];
            const ssize_t N = read(Pipe[0], Buf, sizeof Buf);
            if (N <= 0)
                break;
            R.Err.append(Buf, static_cast<size_t>(N));
        }
        if (std::chrono::steady_clock::now() > Deadline) {
            ADD_FAILURE() << "the program still ran after 60 s";
            kill(Child, SIGKILL);
            break;
        }
    }
    close(Pipe[0]);
    waitpid(Child, &R.Status, 0);
    return R;
}

struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Env;
};

class NoDisplayTest : public ::testing::TestWithParam<TCase> {};

TEST_P(NoDisplayTest, SaysWhatIsMissingAndEndsWithTwo) {
    const TRun R = RunProgram(GetParam().Args, GetParam().Env);
    ASSERT_TRUE(WIFEXITED(R.Status)) << "signal " << WTERMSIG(R.Status) << "; stderr:\n" << R.Err;
    EXPECT_EQ(WEXITSTATUS(R.Status), 2) << R.Err;
    EXPECT_EQ(R.Err, "NVUpdater: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, NoDisplayTest,
    ::testing::Values(TCase{"DefaultPlatform", {}, {}},
                      TCase{"EmptyVariables", {}, {"DISPLAY=", "WAYLAND_DISPLAY="}},
                      TCase{"XcbByVariable", {}, {"QT_QPA_PLATFORM=xcb"}},
                      TCase{"WaylandByArgument", {"-platform", "wayland"}, {}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A display named but not there: Qt's own word on it, then one line of
// the program's, and exit code 2 rather than an abort.
TEST(NoDisplay, ADisplayThatCannotBeOpenedEndsWithTwo) {
    const TRun R = RunProgram({}, {"DISPLAY=:987", "XAUTHORITY=/nonexistent"});
    ASSERT_TRUE(WIFEXITED(R.Status)) << "signal " << WTERMSIG(R.Status) << "; stderr:\n" << R.Err;
    EXPECT_EQ(WEXITSTATUS(R.Status), 2) << R.Err;
    const size_t Last = R.Err.rfind('\n', R.Err.size() - 2);
    EXPECT_EQ(R.Err.substr(Last == std::string::npos ? 0 : Last + 1),
              "NVUpdater: cannot open the display: could not connect to display :987\n");
}

} // namespace
