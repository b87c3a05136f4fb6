#include "ResultDisplay.h"

void TResultStepForm::btnNextClick() {
    TStepForm::btnNextClick();
    ClearDisplay();
}

void TResultStepForm::btnPrevClick() {
    TStepForm::btnPrevClick();
    ClearDisplay();
}

void TResultStepForm::CreateResultDisplay(int PictureTop, const QRect& LabelBounds,
                                          const QRect& MemoBounds, const QColor& MemoBackground) {
    imgSuccess = MakeResultPicture(Client(), true, 176, PictureTop);
    imgFailure = MakeResultPicture(Client(), false, 176, PictureTop);
    Label1->setGeometry(LabelBounds);
    memDetails = new TMemo(Client());
    memDetails->setGeometry(MemoBounds);
    SetDetailsStyle(memDetails, MemoBackground);
}

void TResultStepForm::ClearResultDisplay() {
    Label1->SetCaption("");
    memDetails->Clear();
    imgSuccess->hide();
    imgFailure->hide();
}

void TResultStepForm::ShowOutcome(bool Ok, std::string& Details) {
    if (Ok) {
        imgSuccess->show();
    } else {
        imgFailure->show();
        Details = StampDetails(Details);
    }
}

void TResultStepForm::ShowResult(const std::string& Prefix, const std::string& Msg,
                                 const std::string& Details, TMemoRule Memo) {
    Label1->SetCaption(Msg);
    if (Memo == TMemoRule::Always || !Details.empty())
        SetMemoText(Details, memDetails);
    StatusLine->SetSimpleText(Prefix + Msg);
}

TEngineReports::TEngineReports(TUpdateProgressEvent Handler,
                               std::initializer_list<QWidget*> Release)
    : FRelease(Release) {
    // Without an engine the work itself finds that out.
    if (UpdateEngine)
        UpdateEngine->OnProgress = std::move(Handler);
}

TEngineReports::~TEngineReports() {
    if (UpdateEngine)
        UpdateEngine->OnProgress = nullptr;
    for (QWidget* Control : FRelease)
        Control->setEnabled(true);
}
