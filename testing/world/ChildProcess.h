#pragma once

// For tests that start programs: the environment a child gets, the
// argv/envp form of string lists, and the first steps of a forked child.

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace nvtest {

// This process's environment without the variables named in Drop or set in
// Set ("NAME=value"), then Set.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& Drop,
                                                 const std::vector<std::string>& Set) {
    const auto Named = [](const char* Entry, const std::string& Name) {
        return std::strncmp(Entry, Name.c_str(), Name.size()) == 0 && Entry[Name.size()] == '=';
    };
    std::vector<std::string> Env;
    for (char** E = environ; *E; ++E) {
        bool Keep = true;
        for (const std::string& D : Drop)
            Keep = Keep && !Named(*E, D);
        for (const std::string& S : Set)
            Keep = Keep && !Named(*E, S.substr(0, S.find('=')));
        if (Keep)
            Env.emplace_back(*E);
    }
    Env.insert(Env.end(), Set.begin(), Set.end());
    return Env;
}

// First in a child just forked from Parent: a process group of its own that
// dies with the thread that forked it, and no signal blocked (a parent that
// waits for its stop signals keeps them blocked; the child must still end
// on SIGTERM). False when Parent has gone already. Async-signal-safe.
inline bool PrepareChild(pid_t Parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != Parent)
        return false;
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    return true;
}

// Pointers to the texts of Strings, then a null: argv or envp for exec.
inline std::vector<char*> CStrings(std::vector<std::string>& Strings) {
    std::vector<char*> P;
    for (std::string& S : Strings)
        P.push_back(S.data());
    P.push_back(nullptr);
    return P;
}

// The text Body gives in a forked child that has given up root rights (to
// the user nobody) if it had them: for checks of file rights, which root
// passes by. "cannot drop root rights" when the child could not.
template <class F> std::string InChildWithoutRoot(F Body) {
    int Pipe[2];
    if (pipe(Pipe) != 0)
        return "no pipe";
    const pid_t Child = fork();
    if (Child < 0) {
        close(Pipe[0]);
        close(Pipe[1]);
        return "no child";
    }
    if (Child == 0) {
        close(Pipe[0]);
        std::string Text;
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            Text = "cannot drop root rights";
        else
            Text = Body();
        (void)!write(Pipe[1], Text.data(), Text.size());
        _exit(0);
    }
    close(Pipe[1]);
    std::string Text;
    char Buf[512];
    for (ssize_t N; (N = read(Pipe[0], Buf, sizeof Buf)) > 0;)
        Text.append(Buf, static_cast<size_t>(N));
    close(Pipe[0]);
    int Status = 0;
    waitpid(Child, &Status, 0);
    return Text;
}

} // namespace nvtest
