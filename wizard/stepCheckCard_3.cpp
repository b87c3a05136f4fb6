#include "stepCheckCard_3.h"

#include <QColor>
#include <QFont>
#include <QPalette>

#include "CommonGUI.h"
#include "UpdateNVProcess.h"

TFrmStepCheckCard::TFrmStepCheckCard()
    : TResultStepForm(
          {.ClientWidth = 552, .Step = 3, .LeftFrameHeight = 329, .StepPictureLeft = 328}) {
    SetHint("~lbl_CardSearch");
    imgStep = Image1;

    Label3->SetCaption("~lbl_CardSearch");
    Label3->setGeometry(175, 48, 377, 57);
    Label1->SetCaption("~lbl_CardSearchInProgress");
    CreateResultDisplay(160, {224, 160, 320, 49}, {176, 224, 369, 57}, FieldColour);
    memDetails->setFocusPolicy(Qt::NoFocus);

    leCardSerial = new TLabeledEdit(Client());
    leCardSerial->SetBounds(376, 128, 145, 22);
    leCardSerial->EditLabel()->SetCaption("~lbl_CardSerial");
    leCardSerial->EditLabel()->setFont(Tahoma(11, true));
    SetTextColour(leCardSerial->EditLabel(), TextColour);
    leCardSerial->setReadOnly(true);
    leCardSerial->setFocusPolicy(Qt::NoFocus);
    leCardSerial->setFont(Tahoma(13, true));
    SetTextColour(leCardSerial, TextColour);
    QPalette P = leCardSerial->palette();
    P.setColor(QPalette::Base, FieldColour);
    leCardSerial->setPalette(P);

    FormCreate();
}

void TFrmStepCheckCard::FormCreate() {
    TStepForm::FormCreate();
    StatusLine->setFont(Tahoma(11, true));
    SetTextColour(StatusLine, TextColour);
}

void TFrmStepCheckCard::ClearResults() {
    ClearResultDisplay();
    leCardSerial->SetText("");
}

void TFrmStepCheckCard::OnProgress(int32_t Code, const std::string& Text) {
    if (Code == 1)
        leCardSerial->SetText(Text);
    else
        StatusLine->SetSimpleText(Text);
}

void TFrmStepCheckCard::FormActivate() {
    // The engine runs the modal loop's events while it works; a close
    // request meanwhile must not end the window or ask the question.
    RunBusy(TCloseWhileBusy::Drop, [this] { CheckCard(); });
}

void TFrmStepCheckCard::CheckCard() {
    SkipToFinish = false;
    SetControlsEnabled(false, {btnNext, btnPrev, btnCancel});
    ClearResults();
    const TEngineReports Reports(
        [this](int32_t Code, const std::string& Text) { OnProgress(Code, Text); },
        {btnPrev, btnCancel});

    StatusLine->SetSimpleText(Translate("msg_Connecting"));
    std::string Msg;
    std::string Details;
    int32_t Action = 0;
    const bool Ok = UpdateEngine->CheckPrerequisites(Msg, Details, Action);
    // Tag is never reset: a run without a next action keeps the last one.
    if (Ok && Action != 0) {
        Tag = Action;
        if (Action == 6) {
            SkipToFinish = true;
            FinishMessage = Details;
        }
    }
    ShowOutcome(Ok, Details);
    btnNext->setEnabled(Ok);
    // The message without a prefix, unlike steps 4 and 5.
    ShowResult("", Msg, Details, TMemoRule::WhenNotEmpty);
}
