// The program's main block: reads the settings, then runs the wizard.

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Artwork.h"
#include "EndSignals.h"
#include "FormStyles.h"
#include "MainBlock.h"
#include "Program.h"
#include "Settings.h"
#include "UpdateNVProcess.h"

namespace {

bool Set(const char* Name) {
    const char* V = std::getenv(Name);
    return V && *V;
}

// Qt's X11 and Wayland platforms (its default here) abort the process when
// they find no display; the others need none.
bool PlatformNeedsDisplay(int argc, char** argv) {
    const char* Platform = Set("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    for (int I = 1; I + 1 < argc; ++I)
        if (std::strcmp(argv[I], "-platform") == 0 || std::strcmp(argv[I], "--platform") == 0)
            Platform = argv[I + 1];
    return !*Platform || std::strncmp(Platform, "xcb", 3) == 0 ||
           std::strncmp(Platform, "wayland", 7) == 0;
}

// Qt aborts when its platform cannot start; its first word on the platform
// names the cause (the display it could not open).
QtMessageHandler QtHandler = nullptr;
std::string PlatformWarning;

void WhilePlatformStarts(QtMsgType Type, const QMessageLogContext& Where, const QString& Text) {
    if (Type != QtFatalMsg) {
        if (PlatformWarning.empty() && Where.category &&
            std::strncmp(Where.category, "qt.qpa", 6) == 0)
            PlatformWarning = Text.trimmed().toStdString();
        QtHandler(Type, Where, Text);
        return;
    }
    const std::string Why =
        PlatformWarning.empty() ? Text.section('\n', 0, 0).toStdString() : PlatformWarning;
    std::fprintf(stderr, "NVUpdater: cannot open the display: %s\n", Why.c_str());
    std::_Exit(2);
}

} // namespace

int NVUpdaterMain(int argc, char** argv) {
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && PlatformNeedsDisplay(argc, argv)) {
        std::fprintf(stderr, "NVUpdater: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
        return 2;
    }
    // The arguments as the program was started: Qt takes its own options
    // (-reverse, -style, ...) out of them.
    SetProgramArguments(argc, argv);
    QtHandler = qInstallMessageHandler(WhilePlatformStarts);
    QApplication App(argc, argv);
    qInstallMessageHandler(QtHandler);
    // An end signal closes the windows as the window system's request does.
    Application.Terminated = false;
    const TEndSignals Signals;
    RegisterWindowsFonts();
    Application.Title = "NVUpdater";
    // The application keeps the icon; windows without their own show it.
    QApplication::setWindowIcon(AppIcon());

    // Without a usable transport key no session can run: say so before any
    // window shows.
    try {
        Settings();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "NVUpdater: %s\n", E.what());
        Application.MessageBox(E.what(), Application.Title, MB_OK | MB_ICONERROR);
        return Signals.ExitCode(2);
    }

    // Frees the engine when main is left, before the statics end.
    const TEngineEnd EngineEnd;
    Application.StartHintTracking();
    try {
        RunWizard();
    } catch (const std::exception& E) {
        Application.ShowException(E);
        return Signals.ExitCode(1);
    }
    return Signals.ExitCode(0);
}
