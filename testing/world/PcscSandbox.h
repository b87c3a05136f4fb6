#pragma once

// A private PC/SC world for tests: one pcscd of our own with the vpcd reader
// driver, and virtual cards (testing/vcard) in its two readers.
//
//   nvtest::TPcscSandbox Sandbox;                 // pcscd up, two empty readers
//   Sandbox.InsertCard(0, "preset norva\n");      // a card in "Virtual PCD 00 00"
//   ... use the card layer as the program does ...
//   Sandbox.CardCommands(0);                      // the APDUs the card received
//
// The PC/SC client library of this process learns the daemon's socket from
// PCSCLITE_CSOCK_NAME once, at its first call, so every sandbox of a process
// uses the same socket path; this library sets that variable when the
// process starts, and no test process reaches the system's pcscd. One
// sandbox at a time per process.
//
// Everything the sandbox starts runs in its own process group and dies with
// the thread that made the sandbox (PR_SET_PDEATHSIG); the destructor stops
// it all and removes the sandbox's folder.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestFiles.h"

namespace nvtest {

class TPcscSandbox {
public:
    static constexpr int cSlots = 2;

    // Whether the run that used the sandbox went wrong: then the destructor
    // prints what the daemon and the cards saw. The test programs set it to
    // GoogleTest's verdict (tests/support); unset, nothing is printed.
    static inline bool (*RunFailed)() = nullptr;

    // Starts pcscd on free loopback ports and waits (bounded) until it lists
    // both readers. Raises std::runtime_error with the daemon's log if not.
    TPcscSandbox();
    ~TPcscSandbox();

    TPcscSandbox(const TPcscSandbox&) = delete;
    TPcscSandbox& operator=(const TPcscSandbox&) = delete;

    // "Virtual PCD 00 00" and "Virtual PCD 00 01".
    const std::string& ReaderName(int Slot) const;
    // The loopback port on which the reader of Slot waits for its card.
    uint16_t Port(int Slot) const;

    // Starts a virtual card with Scenario (the text of a scenario file, see
    // testing/vcard/README.md) in Slot, replacing any card there, and waits
    // until pcscd reports it present. Raises std::runtime_error if not.
    void InsertCard(int Slot, const std::string& Scenario = "");
    // Stops the card in Slot, if any, and waits until the reader is empty.
    void RemoveCard(int Slot);
    // Waits until the reader of Slot holds a card (Present) or none; false
    // when Timeout passed first.
    bool WaitForCard(int Slot, bool Present,
                     std::chrono::milliseconds Timeout = std::chrono::seconds(10));

    // What the card in Slot saw: "> APDU" and "< ANSWER" in hex, and events
    // such as "* on" and "* removed".
    std::vector<std::string> CardLog(int Slot) const;
    // Only the APDUs the card received, in upper-case hex.
    std::vector<std::string> CardCommands(int Slot) const;

    const std::string& Folder() const { return FFolder; }
    std::string DaemonLog() const;

private:
    void StartDaemon();
    void StopDaemon();
    bool ReadersUp(std::chrono::milliseconds Timeout, std::string& Why);
    std::string CardFile(int Slot, const char* Suffix) const;

    std::unique_ptr<TTempDir> FDir;
    std::string FFolder;
    uint16_t FPort = 0;
    pid_t FDaemon = -1;
    pid_t FCards[cSlots] = {-1, -1};
    std::string FReaders[cSlots];
    std::uintptr_t FContext = 0; // the sandbox's own PC/SC context, for waiting
    bool FHasContext = false;
};

} // namespace nvtest
