#include "stepFinish_6.h"

TfrmFinish::TfrmFinish()
    : TStepForm({.ClientWidth = 554,
                 .Step = 6,
                 .LeftFrameHeight = 329,
                 .StepPictureLeft = 330,
                 .HasPrev = false,
                 .HasNext = false}) {
    SetHint("~lbl_Finished");

    Label3->SetCaption("~lbl_Finished");
    Label3->setGeometry(178, 48, 367, 57);

    imgSuccess = MakeResultPicture(Client(), true, 176, 120);
    imgSuccess->show();

    Label1->SetCaption("~lbl_FinishedMessage");
    Label1->setGeometry(224, 112, 321, 49);

    // The only button, in Cancel's place: the finish bar, glyph on the right.
    btnCancel->Glyph = ButtonStrip(TButtonArt::Finish);
    btnCancel->Caption2 = "~lbl_finish";
    btnCancel->Layout = blGlyphRight;
    btnCancel->GlyphSize = 25;
    btnCancel->TextMargin = 3;

    FormCreate();
}

void TfrmFinish::FormCreate() {
    TStepForm::FormCreate();
}

void TfrmFinish::FormActivate() {
    if (SkipToFinish)
        Label1->SetCaption(FinishMessage);
}

void TfrmFinish::FormCloseQuery(bool& CanClose) {
    (void)CanClose;
}
