// NVUpdater: the program. Reads its settings, then runs the wizard.

#include <QApplication>

#include <cstdio>
#include <exception>

#include "Artwork.h"
#include "FormStyles.h"
#include "MainBlock.h"
#include "Settings.h"
#include "UpdateNVProcess.h"

int main(int argc, char** argv) {
    QApplication App(argc, argv);
    RegisterWindowsFonts();
    SetProgramArguments(argc, argv);
    Application.Title = "NVUpdater";
    Application.Icon = AppIcon();
    QApplication::setWindowIcon(Application.Icon);

    // Without a usable transport key no session can run: say so before any
    // window shows.
    try {
        Settings();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "NVUpdater: %s\n", E.what());
        Application.MessageBox(E.what(), Application.Title, MB_OK | MB_ICONERROR);
        return 2;
    }

    // Frees the engine when main is left, before the statics end.
    const TEngineEnd EngineEnd;
    Application.StartHintTracking();
    try {
        RunWizard();
    } catch (const std::exception& E) {
        Application.ShowException(E);
        return 1;
    }
    return 0;
}
