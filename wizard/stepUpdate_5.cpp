#include "stepUpdate_5.h"

#include <QFont>
#include <QPalette>

#include <algorithm>

#include "UpdateNVProcess.h"

namespace {

const QColor DetailsBackground(0xBE, 0xBE, 0xDC);

} // namespace

TStepUpdateFrm::TStepUpdateFrm()
    : TResultStepForm(
          {.ClientWidth = 555, .Step = 5, .LeftFrameHeight = 329, .StepPictureLeft = 328}) {
    QWidget* C = Client();
    SetHint("~lbl_ProcessingCard");

    Label3->setGeometry(178, 48, 367, 49);
    Label3->SetCaption("~lbl_ProcessingCard");

    lblProgress = new TLabel(C);
    lblProgress->setGeometry(312, 104, 100, 14);
    lblProgress->setFont(Tahoma(12, false));
    SetTextColour(lblProgress, TextColour);
    lblProgress->SetCaption("~lbl_OperProgress");

    pbUpdate = new TGauge(C);
    pbUpdate->setGeometry(176, 128, 369, 33);
    pbUpdate->MinValue = 0;
    pbUpdate->MaxValue = 100;
    pbUpdate->BackColor = FieldColour;
    pbUpdate->ForeColor = QColor(0x75, 0x75, 0xB3);
    QFont GaugeFont(QStringLiteral("Lucida Sans Unicode"));
    GaugeFont.setPixelSize(12);
    GaugeFont.setBold(true);
    pbUpdate->setFont(GaugeFont);
    QPalette P = pbUpdate->palette();
    P.setColor(QPalette::WindowText, Qt::white);
    pbUpdate->setPalette(P);
    pbUpdate->SetProgress(0);

    CreateResultDisplay(184, {224, 184, 321, 33}, {176, 232, 377, 49}, DetailsBackground);
    Label1->SetCaption("~lbl_processing");
    memDetails->setFocusPolicy(Qt::NoFocus);

    btnPrev->setEnabled(false);
    btnNext->setEnabled(false);

    FormCreate();
}

void TStepUpdateFrm::FormCreate() {
    TStepForm::FormCreate();
}

void TStepUpdateFrm::FormActivate() {
    ClearControls();
    std::string Msg, Details;
    bool Ok = false;
    // A close-box click while the card is being changed is dropped: the
    // update cannot be stopped half way.
    RunBusy(TCloseWhileBusy::Drop, [&] { Ok = DoUpdate(Msg, Details); });
    if (Ok)
        btnNext->setEnabled(true);
    ShowOutcome(Ok, Details);
    // The memo always takes the details, also an empty text.
    ShowResult(ResultPrefix(Ok), Msg, Details, TMemoRule::Always);
}

bool TStepUpdateFrm::DoUpdate(std::string& Msg, std::string& Details) {
    // Declared first so that it is released last, after the engine's
    // handler and Cancel are restored.
    TXmlNode Data;
    bool Result = false;
    const TEngineReports Reports(
        [this](int32_t Code, const std::string& Text) { OnUpdateProgress(Code, Text); },
        {btnCancel});
    try {
        btnCancel->setEnabled(false);
        if (UpdateEngine->CardAuth(Data, Msg, Details))
            Result = UpdateEngine->CardAppletUpdate(Data, Msg, Details);
    } catch (...) {
        pbUpdate->SetProgress(0);
        throw;
    }
    return Result;
}

void TStepUpdateFrm::OnUpdateProgress(int32_t Code, const std::string& Text) {
    // 64 bits: a large code must not wrap around.
    const int64_t Value = std::clamp<int64_t>(int64_t{pbUpdate->Progress()} + Code, 0, 100);
    pbUpdate->SetProgress(static_cast<int>(Value));
    StatusLine->SetSimpleText(Text);
    Label1->SetCaption(Text);
    // The engine runs no messages in these calls; the window repaints here.
    ProcessMessages();
}

void TStepUpdateFrm::ClearControls() {
    // The gauge keeps its value.
    ClearResultDisplay();
}
