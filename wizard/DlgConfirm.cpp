#include "DlgConfirm.h"

TfrmConfirmExit::TfrmConfirmExit() : TWizardForm(264, 80, false) {
    SetHint("~lbl_Confirmation");
    QWidget* C = Client();

    Label1 = new TLabel(C);
    SetTextStyle(Label1);
    Label1->setGeometry(9, 8, 248, 41);
    Label1->SetCaption("~lbl_confirmexit");

    btnYes = MakeImageBtn(C, TButtonArt::Yes, "~lbl_Yes", 8, 48);
    btnNo = MakeImageBtn(C, TButtonArt::No, "~lbl_No", 144, 48);
    for (TImageBtn* Button : {btnYes, btnNo}) {
        QFont F = Button->font();
        F.setPixelSize(11);
        Button->setFont(F);
    }
    BindHandler(btnYes, &QAbstractButton::clicked, [this] { btnYesClick(); });
    BindHandler(btnNo, &QAbstractButton::clicked, [this] { btnNoClick(); });

    // The dialog keeps its place on the screen, whatever window it is over.
    MoveTo(607, 215);
    FormCreate();
}

void TfrmConfirmExit::btnYesClick() {
    SetModalResult(mrYes);
}
void TfrmConfirmExit::btnNoClick() {
    SetModalResult(mrNo);
}

void TfrmConfirmExit::FormCreate() {
    // Without an icon of its own the dialog shows the application's, also
    // one set after it was made.
}
