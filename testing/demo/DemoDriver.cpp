// The demo's user, loaded into the program itself (LD_PRELOAD). On Qt's
// offscreen platform (NVDEMO_DRIVE set) it picks the language named by
// NVDEMO_LANGUAGE ("lngRussian"; default English), clicks through the six
// steps as the whole-wizard test does, writes each step window as a picture into
// NVDEMO_SHOTS at the moment the step is done, and at the end the six side
// by side; a failing step ends the program at once with a line naming the
// step and exit code 3 (the demo that started it owns the world and cleans
// up). In a window it only tells each step as the person goes.

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommonGUI.h"
#include "MainBlock.h"
#include "ResultDisplay.h"
#include "WizardForms.h"
#include "WizardUser.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepSelectLang_1.h"
#include "stepUpdate_5.h"

namespace {

const char* const StepNames[7] = {"start",  "language", "card",  "card check",
                                  "device", "update",   "finish"};

// The whole run; a step that takes longer has hung.
constexpr int RunBoundMs = 120000;

[[noreturn]] void StepFailed(int Step, const std::string& What) {
    std::printf("demo: step %d (%s) failed: %s\n", Step, StepNames[Step], What.c_str());
    std::fflush(stdout);
    std::_Exit(3);
}

class TDemoUser : public TWizardUser {
public:
    TDemoUser()
        : FDrive(std::getenv("NVDEMO_DRIVE") != nullptr),
          FShots(std::getenv("NVDEMO_SHOTS") ? std::getenv("NVDEMO_SHOTS") : ".") {
        OnFailure = StepFailed;
        Press = [](QAbstractButton* B) { B->click(); };
        AnswerConfirm = [](bool) {}; // never reached: a failure ends the program
        Turns[1] = [this] { return FDrive ? Done(1, PickLanguage()) : Done(1, "shown"); };
        Turns[2] = [this] { return Done(2, FDrive ? "the card is in the reader" : "shown"); };
        Turns[3] = [this] { return Result(3, FrmStepCheckCard); };
        Turns[4] = [this] {
            auto* F = FrmStepCheckVelk;
            if (FDrive && !FConnecting) {
                if (!F->lpt_communication->isChecked() || F->cbPortSel->ItemIndex() != 0)
                    StepFailed(4, "the port choice is not Auto on the parallel port");
                FConnecting = true;
                Press(F->btnConnectVelk);
            }
            return Result(4, F);
        };
        Turns[5] = [this] { return Result(5, StepUpdateFrm); };
        Turns[6] = [this] {
            Done(6, FDrive ? "the wizard ends" : "shown");
            if (FDrive)
                Overview();
            return true;
        };
    }

private:
    // Picks the language from the list as a person does; gives its item.
    static std::string PickLanguage() {
        const char* Wanted = std::getenv("NVDEMO_LANGUAGE");
        TComboBox* List = FrmSelectLang->cbSelectLang;
        if (!Wanted)
            return List->currentText().toStdString();
        for (int I = 0; I < LanguageCount; ++I)
            if (std::string(LanguageIDName(static_cast<TLanguageID>(I))) == Wanted) {
                List->setCurrentIndex(I);
                Q_EMIT List->activated(I);
                if (Translator->Language != I)
                    StepFailed(1, std::string("the windows did not take ") + Wanted);
                return List->currentText().toStdString();
            }
        StepFailed(1, std::string("no language ") + Wanted + " in the list");
    }

    // A result step is done when it shows success and offers Next.
    bool Result(int Step, TResultStepForm* F) {
        if (F->imgFailure->isVisible()) {
            const std::string What = F->Label1->Caption() + " / " + F->StatusLine->SimpleText();
            if (FDrive)
                StepFailed(Step, What);
            // The person may try again.
            std::printf("step %d (%s) failed: %s\n", Step, StepNames[Step], What.c_str());
            std::fflush(stdout);
            return true;
        }
        if (!F->imgSuccess->isVisible() || !F->btnNext->isEnabled())
            return false;
        std::string What = F->StatusLine->SimpleText();
        if (Step == 3)
            What += " (card " + FrmStepCheckCard->leCardSerial->Text() + ")";
        if (Step == 4)
            What += " (device " + FrmStepCheckVelk->leVelkSerial->Text() + ", firmware " +
                    FrmStepCheckVelk->leFirmwareVersion->Text() + ")";
        return Done(Step, What);
    }

    // Writes the window as it is now, then goes on: Next, or the end on 6.
    bool Done(int Step, const std::string& What) {
        if (!FDrive) {
            std::printf("step %d (%s): %s\n", Step, StepNames[Step], What.c_str());
            std::fflush(stdout);
            return true;
        }
        TStepForm* F = wiztest::StepWindow(Step);
        const QImage Shot = F->grab().toImage();
        const std::string File = FShots + "/step" + std::to_string(Step) + ".png";
        if (Shot.size() != F->size())
            StepFailed(Step, "the picture is not of the window's size");
        if (!Shot.save(QString::fromStdString(File)))
            StepFailed(Step, "cannot write " + File);
        FPictures.push_back(Shot);
        std::printf("step %d (%s): done: %s; picture %s of the %dx%d window\n", Step,
                    StepNames[Step], What.c_str(), File.c_str(), F->width(), F->height());
        std::fflush(stdout);
        if (Step < 6)
            Press(F->btnNext);
        else
            Press(F->btnCancel);
        return true;
    }

    // The six pictures side by side.
    void Overview() {
        int Width = 0, Height = 0;
        constexpr int Gap = 8;
        for (const QImage& P : FPictures) {
            Width += P.width() + (Width ? Gap : 0);
            Height = std::max(Height, P.height());
        }
        QImage All(Width, Height, QImage::Format_RGB32);
        All.fill(Qt::white);
        QPainter Painter(&All);
        int X = 0;
        for (const QImage& P : FPictures) {
            Painter.drawImage(X, 0, P);
            X += P.width() + Gap;
        }
        Painter.end();
        const std::string File = FShots + "/wizard-steps.png";
        if (!All.save(QString::fromStdString(File)))
            StepFailed(6, "cannot write " + File);
        std::printf("demo: the six steps side by side: %s\n", File.c_str());
        std::fflush(stdout);
    }

    const bool FDrive;
    const std::string FShots;
    bool FConnecting = false;
    std::vector<QImage> FPictures;
};

// Runs as the program's QApplication is made, before its first window.
void StartDemoUser() {
    auto* User = new TDemoUser; // lives as long as the program
    if (!std::getenv("NVDEMO_DRIVE")) {
        User->Start(0);
        return;
    }
    Application.MessageBoxHook = [User](const std::string& Text, const std::string&, int32_t) {
        StepFailed(User->Shown.empty() ? 0 : User->Shown.back(),
                   "the program said \"" + Text + "\"");
        return int32_t{0};
    };
    User->Start(RunBoundMs);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDemoUser)
