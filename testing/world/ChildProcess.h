#pragma once

// For tests that start programs: the environment a child gets, the
// argv/envp form of string lists, and the first steps of a forked child.

#include <signal.h>
#include <sys/prctl.h>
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

} // namespace nvtest
