#include "stepConnectCard_2.h"

#include <QThread>

#include "UpdateNVProcess.h"

const char* const CardProductName = "Norva";

TFrmConnectCard::TFrmConnectCard()
    : TStepForm({.ClientWidth = 552, .Step = 2, .LeftFrameHeight = 357, .StepPictureLeft = 328}) {
    SetHint("~lbl_connectcard_title");

    Label3->SetCaption("~lbl_connectcheckcard");
    Label3->setGeometry(175, 40, 377, 57);
    Label1->SetCaption("~lbl_connectcard");
    Label1->setGeometry(175, 120, 377, 121);

    FormCreate();
}

void TFrmConnectCard::FormCreate() {
    Application.Title = "Norva updater";
    TStepForm::FormCreate();
    UpdateEngine = std::make_unique<TNorvaUpdate>();
    // The engine's waits block the GUI thread, as the program's design has
    // it; its message points run the modal loop's pending events.
    UpdateEngine->Hooks.Sleep = [](uint32_t Ms) { QThread::msleep(Ms); };
    UpdateEngine->Hooks.ProcessMessages = [] { ::ProcessMessages(); };
    UpdateEngine->SetClientType(CardProductName);
}
