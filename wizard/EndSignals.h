#pragma once

// The signals that end a program from outside: SIGTERM (the desktop session
// ends), SIGINT (Ctrl-C in the terminal that started it) and SIGHUP (that
// terminal is gone). While a TEndSignals lives, each is taken as the window
// system's request to end (Application.Terminate), so the program leaves
// through its normal end: the card let go, the settings written.

#include <QSocketNotifier>

#include <csignal>
#include <iterator>
#include <memory>

class TEndSignals {
public:
    // Needs the QApplication; the signals are handled in its event loop.
    TEndSignals();
    // The signals' handling as it was before.
    ~TEndSignals();
    TEndSignals(const TEndSignals&) = delete;
    TEndSignals& operator=(const TEndSignals&) = delete;

    // The first signal received, 0 for none.
    int Received() const { return FReceived; }
    // The program's exit code: 128 + the signal's number after a signal,
    // else Code.
    int ExitCode(int Code) const { return FReceived ? 128 + FReceived : Code; }

private:
    void Drain();

    static constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};
    int FPipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> FNotifier;
    struct sigaction FOld[std::size(Signals)]{};
    int FReceived = 0;
};
