#include "EndSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "WizardApplication.h"

namespace {

// The handler only passes the signal on to the event loop.
volatile sig_atomic_t WriteEnd = -1;

void OnEndSignal(int Signal) {
    const int Saved = errno;
    const unsigned char Number = static_cast<unsigned char>(Signal);
    if (WriteEnd >= 0)
        (void)!write(WriteEnd, &Number, 1);
    errno = Saved;
}

} // namespace

TEndSignals::TEndSignals() {
    // Without a pipe the signals keep their own handling.
    if (pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    WriteEnd = FPipe[1];
    FNotifier = std::make_unique<QSocketNotifier>(FPipe[0], QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Drain(); });
    struct sigaction Action {};
    Action.sa_handler = OnEndSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    for (size_t I = 0; I < std::size(Signals); ++I)
        sigaction(Signals[I], &Action, &FOld[I]);
}

TEndSignals::~TEndSignals() {
    if (!FNotifier)
        return;
    for (size_t I = 0; I < std::size(Signals); ++I)
        sigaction(Signals[I], &FOld[I], nullptr);
    WriteEnd = -1;
    FNotifier.reset();
    close(FPipe[0]);
    close(FPipe[1]);
}

void TEndSignals::Drain() {
    unsigned char Number = 0;
    while (read(FPipe[0], &Number, 1) == 1)
        if (!FReceived) {
            FReceived = Number;
            Application.Terminate();
        }
}
