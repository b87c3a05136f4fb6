#include "stepCheckCard_3.h"

#include <QColor>
#include <QFont>
#include <QPalette>

#include "CommonGUI.h"
#include "UpdateNVProcess.h"

namespace {

TStepForm::TLayout CheckCardLayout() {
    TStepForm::TLayout L;
    L.ClientWidth = 552;
    L.Step = 3;
    L.LeftFrameHeight = 329;
    L.StepPictureLeft = 328;
    return L;
}

const QColor DetailsBackground(0xC0, 0xC0, 0xDC);

QFont TahomaBold(int PixelSize) {
    QFont F("Tahoma");
    F.setPixelSize(PixelSize);
    F.setBold(true);
    return F;
}

void SetTextColour(QWidget* W, QPalette::ColorRole Role) {
    QPalette P = W->palette();
    P.setColor(Role, TextColour);
    W->setPalette(P);
}

} // namespace

TFrmStepCheckCard::TFrmStepCheckCard() : TStepForm(CheckCardLayout()) {
    SetHint("~lbl_CardSearch");
    imgStep = Image1;

    Label3->SetCaption("~lbl_CardSearch");
    Label3->setGeometry(175, 48, 377, 57);
    Label1->SetCaption("~lbl_CardSearchInProgress");
    Label1->setGeometry(224, 160, 320, 49);

    imgSuccess = MakeResultPicture(Client(), true, 176, 160);
    imgFailure = MakeResultPicture(Client(), false, 176, 160);

    memDetails = new TMemo(Client());
    memDetails->setGeometry(176, 224, 369, 57);
    SetDetailsStyle(memDetails, DetailsBackground);
    memDetails->setReadOnly(true);
    memDetails->setFocusPolicy(Qt::NoFocus);

    leCardSerial = new TLabeledEdit(Client());
    leCardSerial->SetBounds(376, 128, 145, 22);
    leCardSerial->EditLabel()->SetCaption("~lbl_CardSerial");
    leCardSerial->EditLabel()->setFont(TahomaBold(11));
    SetTextColour(leCardSerial->EditLabel(), QPalette::WindowText);
    leCardSerial->setReadOnly(true);
    leCardSerial->setFocusPolicy(Qt::NoFocus);
    leCardSerial->setFont(TahomaBold(13));
    QPalette P = leCardSerial->palette();
    P.setColor(QPalette::Base, DetailsBackground);
    P.setColor(QPalette::Text, TextColour);
    leCardSerial->setPalette(P);

    FormCreate();
}

void TFrmStepCheckCard::FormCreate() {
    TStepForm::FormCreate();
    StatusLine->setFont(TahomaBold(11));
    SetTextColour(StatusLine, QPalette::WindowText);
}

void TFrmStepCheckCard::ClearResults() {
    Label1->SetCaption("");
    memDetails->Clear();
    leCardSerial->SetText("");
    imgSuccess->hide();
    imgFailure->hide();
}

void TFrmStepCheckCard::OnProgress(int32_t Code, const std::string& Text) {
    if (Code == 1)
        leCardSerial->SetText(Text);
    else
        StatusLine->SetSimpleText(Text);
}

void TFrmStepCheckCard::btnNextClick() {
    TStepForm::btnNextClick();
    ClearResults();
}

void TFrmStepCheckCard::btnPrevClick() {
    TStepForm::btnPrevClick();
    ClearResults();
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
    UpdateEngine->OnProgress = [this](int32_t Code, const std::string& Text) {
        OnProgress(Code, Text);
    };
    // Whatever the check ends with, the engine must not call back into this
    // window later, and the user must be able to leave it.
    struct TRestore {
        TFrmStepCheckCard* Form;
        ~TRestore() {
            UpdateEngine->OnProgress = nullptr;
            SetControlsEnabled(true, {Form->btnPrev, Form->btnCancel});
        }
    } Restore{this};

    StatusLine->SetSimpleText(Translate("msg_Connecting"));
    std::string Msg;
    std::string Details;
    int32_t Action = 0;
    if (UpdateEngine->CheckPrerequisites(Msg, Details, Action)) {
        if (Action != 0) {
            Tag = Action;
            if (Action == 6) {
                SkipToFinish = true;
                FinishMessage = Details;
            }
        }
        imgSuccess->show();
        btnNext->setEnabled(true);
    } else {
        imgFailure->show();
        Details = StampDetails(Details);
    }
    Label1->SetCaption(Msg);
    if (!Details.empty())
        SetMemoText(Details, memDetails);
    StatusLine->SetSimpleText(Msg);
}
