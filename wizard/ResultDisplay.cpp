#include "ResultDisplay.h"

void TResultStepForm::btnNextClick() {
    TStepForm::btnNextClick();
    ClearDisplay();
}

void TResultStepForm::btnPrevClick() {
    TStepForm::btnPrevClick();
    ClearDisplay();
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
