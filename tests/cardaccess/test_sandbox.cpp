// The PC/SC sandbox itself: it must never leave a daemon or a card program
// running, whatever happens to the test that made it.

#include "PcscSandbox.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The /proc folders of the processes whose command line mentions Text.
std::vector<std::filesystem::path> ProcessesWith(const std::string& Text) {
    std::vector<std::filesystem::path> Found;
    for (const auto& E : std::filesystem::directory_iterator("/proc")) {
        const std::string Name = E.path().filename();
        if (Name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream In(E.path() / "cmdline");
        std::stringstream S;
        S << In.rdbuf();
        if (S.str().find(Text) != std::string::npos)
            Found.push_back(E.path());
    }
    return Found;
}

int ProcessesMentioning(const std::string& Text) {
    return static_cast<int>(ProcessesWith(Text).size());
}

// The signals a process blocks, from its status file.
unsigned long long BlockedSignals(const std::filesystem::path& Process) {
    std::ifstream In(Process / "status");
    for (std::string Line; std::getline(In, Line);)
        if (Line.rfind("SigBlk:", 0) == 0)
            return std::stoull(Line.substr(7), nullptr, 16);
    return ~0ULL;
}

bool NoneLeft(const std::string& Text) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ProcessesMentioning(Text) > 0) {
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Sandbox, StopsDaemonAndCardsWhenItEnds) {
    std::string Folder;
    {
        nvtest::TPcscSandbox S;
        S.InsertCard(0);
        S.InsertCard(1, "preset repair\n");
        Folder = S.Folder();
        EXPECT_EQ(ProcessesMentioning(Folder), 3); // pcscd and two cards
    }
    EXPECT_EQ(ProcessesMentioning(Folder), 0);
    EXPECT_FALSE(std::filesystem::exists(Folder));
}

// A maker that keeps the stop signals blocked, to wait for them itself, still
// gets a daemon and cards that end on SIGTERM.
TEST(Sandbox, ChildrenDoNotInheritBlockedSignals) {
    sigset_t Stop, Old;
    sigemptyset(&Stop);
    sigaddset(&Stop, SIGTERM);
    sigaddset(&Stop, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &Stop, &Old), 0);
    {
        nvtest::TPcscSandbox S;
        S.InsertCard(0);
        const auto Children = ProcessesWith(S.Folder());
        EXPECT_EQ(Children.size(), 2u); // pcscd and the card
        for (const auto& P : Children)
            EXPECT_EQ(BlockedSignals(P) & (1ULL << (SIGTERM - 1)), 0u) << P;
    }
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
}

// Sandbox folders go under $TMPDIR; a private one keeps test processes
// running beside this one from sweeping the dead child's folder first.
class TPrivateTmpdir {
public:
    TPrivateTmpdir() {
        if (const char* Old = std::getenv("TMPDIR"))
            FOld = Old;
        setenv("TMPDIR", FDir.Path().c_str(), 1);
    }
    ~TPrivateTmpdir() {
        if (FOld)
            setenv("TMPDIR", FOld->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    TTempDir FDir{"/tmp"};
    std::optional<std::string> FOld;
};

TEST(Sandbox, NothingOutlivesATestProcessThatDies) {
    TPrivateTmpdir Tmp;
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        close(Pipe[0]);
        try {
            nvtest::TPcscSandbox S;
            S.InsertCard(0);
            S.InsertCard(1);
            const std::string F = S.Folder() + "\n";
            if (write(Pipe[1], F.data(), F.size()) < 0)
                _exit(4);
            std::abort(); // no destructor runs
        } catch (...) {
            _exit(3);
        }
    }
    close(Pipe[1]);
    std::string Folder;
    char C;
    while (read(Pipe[0], &C, 1) == 1 && C != '\n')
        Folder += C;
    close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "child exit " << WEXITSTATUS(Status);
    ASSERT_FALSE(Folder.empty());
    EXPECT_TRUE(NoneLeft(Folder));
    // The dead process could not remove its folder; the next sandbox does.
    ASSERT_TRUE(std::filesystem::exists(Folder));
    nvtest::TPcscSandbox Next;
    EXPECT_FALSE(std::filesystem::exists(Folder));
}

TEST(Sandbox, BadScenarioIsReportedWithItsLine) {
    nvtest::TPcscSandbox S;
    try {
        S.InsertCard(0, "applet present\ncplc-serial 12\n");
        FAIL() << "bad scenario accepted";
    } catch (const std::runtime_error& E) {
        EXPECT_NE(std::string(E.what()).find("scenario line 2: cplc-serial needs 4 bytes"),
                  std::string::npos)
            << E.what();
    }
    EXPECT_TRUE(S.WaitForCard(0, false, std::chrono::milliseconds(0)));
}

TEST(Sandbox, OneAtATime) {
    nvtest::TPcscSandbox S;
    EXPECT_THROW(nvtest::TPcscSandbox Second, std::logic_error);
}

} // namespace
