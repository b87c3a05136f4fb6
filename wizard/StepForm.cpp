#include "StepForm.h"

#include "Artwork.h"
#include "FormHelpers.h"
#include "FormStyles.h"
#include "WizardApplication.h"

namespace {

TStepForm* HintOwner = nullptr;

} // namespace

TStepForm::TStepForm(const TLayout& Layout) : TWizardForm(Layout.ClientWidth, 341, true) {
    QWidget* C = Client();
    imgLeft = new TImage(C);
    imgLeft->setGeometry(0, Layout.LeftFrameTop, 169, Layout.LeftFrameHeight);
    imgLeft->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    imgLeft->SetPicture(LeftPicture(Layout.Step));

    Image1 = new TImage(C);
    Image1->setGeometry(Layout.StepPictureLeft, 0, 224, 40);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->SetPicture(StepPicture(Layout.Step));

    Label3 = new TLabel(C);
    SetHeadingStyle(Label3);
    Label1 = new TLabel(C);
    SetTextStyle(Label1);

    // Bound through the virtual, so a step's override is the handler.
    auto Wire = [this](TImageBtn* Button, void (TStepForm::*Click)()) {
        BindHandler(Button, &QAbstractButton::clicked, [this, Click] { (this->*Click)(); });
    };
    if (Layout.HasPrev) {
        btnPrev = MakeImageBtn(C, TButtonArt::Back, "~lbl_Back", 176, 288);
        Wire(btnPrev, &TStepForm::btnPrevClick);
    }
    if (Layout.HasNext) {
        btnNext = MakeImageBtn(C, TButtonArt::Next, "~lbl_Next", 296, 288);
        Wire(btnNext, &TStepForm::btnNextClick);
    }
    if (Layout.HasCancel) {
        btnCancel = MakeImageBtn(C, TButtonArt::Cancel, "~lbl_Cancel", 432, 288);
        Wire(btnCancel, &TStepForm::btnCancelClick);
    }

    StatusLine = new TStatusBar(C);
    StatusLine->setGeometry(0, 318, Layout.ClientWidth, 23);
    StatusLine->setFont(Tahoma(11, true));
    SetTextColour(StatusLine, TextColour);
    QPalette P = StatusLine->palette();
    P.setColor(QPalette::Window, FormBackground);
    StatusLine->setPalette(P);
    StatusLine->setAutoFillBackground(true);
}

TStepForm::~TStepForm() {
    if (HintOwner == this) {
        HintOwner = nullptr;
        Application.OnHint = nullptr;
    }
}

void TStepForm::btnNextClick() {
    SetModalResult(mrOk);
}
void TStepForm::btnPrevClick() {
    SetModalResult(mrYes);
}
void TStepForm::btnCancelClick() {
    SetModalResult(mrCancel);
}

void TStepForm::FormCloseQuery(bool& CanClose) {
    if (ModalResult() == mrCancel)
        CanClose = ConfirmExit();
}

void TStepForm::ShowHint() {
    StatusLine->SetSimpleText(Application.Hint);
}

void TStepForm::FormCreate() {
    HintOwner = this;
    Application.OnHint = [this] { ShowHint(); };
}
