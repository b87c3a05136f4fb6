// The simulator as a program of its own, with a scenario file.

#include "TestTools.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct TProgram {
    pid_t Pid = -1;
    int Out = -1;
    std::string ErrFile;

    explicit TProgram(const std::string& scenario) {
        ErrFile = tt::TempDir() + "/stderr" + std::to_string(++Counter);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string exe = UPDATESERVER_SIM_EXE;
        std::vector<std::string> args = {exe, "--port", "0", "--scenario", scenario};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&Pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        Out = fds[0];
    }
    ~TProgram() {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        close(Out);
    }
    std::string Line() {
        std::string s;
        char c;
        while (read(Out, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
    int Terminate() {
        kill(Pid, SIGTERM);
        int status = 0;
        waitpid(Pid, &status, 0);
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Wait() {
        int status = 0;
        waitpid(Pid, &status, 0);
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Err() {
        std::ifstream f(ErrFile);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static inline int Counter = 0;
};

std::string WriteScenario(const std::string& text) {
    std::string path = tt::TempDir() + "/scenario.ini";
    std::ofstream(path) << text;
    return path;
}

const char kPrereq[] = "<ClientVersion  verMajor='1' verMinor='0' verRelease='0' verBuild='1' "
                       "clientType='Norva'/><AppletInfo version='1' description='X'/>"
                       "<PersonalizationInfo serial='305419896' personalizer='1' date='2'/>"
                       "<Language ID='lngGerman'/>";
const char kVelk[] = "<operationName>actBind</operationName><serial>9</serial><versioninfo>"
                     "<boot_version>1</boot_version><boot_crc>2</boot_crc><firmware_version>3"
                     "</firmware_version><firmware_crc>4</firmware_crc><lock_bits>5</lock_bits>"
                     "</versioninfo>";

} // namespace

TEST(SimProgram, ServesAScenarioFileUntilTerminated) {
    TProgram p(WriteScenario(std::string("; a scenario of the test\n"
                                         "[transport]\n"
                                         "key = ") +
                             tt::kKeyHex +
                             "\n"
                             "iv = 0x5A\n"
                             "[session]\n"
                             "session_id = 77\n"
                             "next_action = actBind\n"
                             "[card]\n"
                             "serial = 305419896\n"
                             "language = lngGerman\n"
                             "[reply]\n"
                             "command = cmdCheckVelkInfo\n"
                             "status = 202\n"
                             "status_message = \"Device  blocked \"\n"
                             "details = line one\\nline two\n"
                             "header = Set-Cookie: s=1\n"));
    int port = std::stoi(p.Line());
    ASSERT_GT(port, 0);

    auto post = [&](const std::string& packet) {
        return tt::ParseReply(
            tt::Send(static_cast<uint16_t>(port),
                     tt::Request(static_cast<uint16_t>(port), tt::EncodeBody(packet))));
    };
    tt::TReply r = post(tt::Packet("cmdCheckPrerequisites", kPrereq));
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(tt::Attr(r.Xml, "Session", "ID"), "77");
    EXPECT_EQ(tt::Attr(r.Xml, "nextAction", "name"), "actBind");

    r = post(tt::Packet("cmdCheckVelkInfo", kVelk, "77", "305419896"));
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(tt::Element(r.Xml, "statusmessage"), "Device  blocked ");
    EXPECT_EQ(tt::CliBase64DecodeNoPad(tt::Element(r.Xml, "details")), "line one\nline two");
    EXPECT_EQ(r.Header("Set-Cookie"), "s=1");

    EXPECT_EQ(p.Terminate(), 0) << p.Err();
    std::string err = p.Err();
    EXPECT_NE(err.find("request 1: cmdCheckVelkInfo SessionID=77 CardSerial=305419896 -> 202"),
              std::string::npos)
        << err;
}

TEST(SimProgram, ReportsProblemsInItsExitStatus) {
    TProgram p(WriteScenario(std::string("[transport]\nkey = ") + tt::kKeyHex + "\niv = 90\n"));
    int port = std::stoi(p.Line());
    tt::Send(static_cast<uint16_t>(port), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(p.Terminate(), 1);
    EXPECT_NE(p.Err().find("problem: request line is not"), std::string::npos) << p.Err();
}

TEST(SimProgram, RefusesABadScenarioFile) {
    TProgram p(WriteScenario("[session]\nsession_id = 1\nsesion = 2\n"));
    EXPECT_EQ(p.Line(), "");
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Err().find("scenario.ini:3: unknown key sesion in [session]"), std::string::npos)
        << p.Err();
}
