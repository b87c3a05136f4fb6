#pragma once

// Step windows for the frame's tests: the common controls only, each showing
// handing the window to a scripted action.

#include <QTimer>

#include <functional>

#include "WizardForms.h"

class TTestStep : public TStepForm {
public:
    static TLayout LayoutOf(int Step) {
        TLayout L;
        L.Step = Step;
        L.HasPrev = Step != 1;
        L.HasNext = Step != 6;
        return L;
    }
    explicit TTestStep(int Step) : TStepForm(LayoutOf(Step)), FStep(Step) {
        SetHint("Step " + std::to_string(Step));
        FormCreate();
    }
    int Step() const { return FStep; }

    // Runs (queued, like a user's action) at every activation.
    std::function<void(TTestStep&)> OnActivate;
    // Runs inside the activation handler itself.
    std::function<void(TTestStep&)> InActivate;
    // Replaces btnNextClick when set.
    std::function<void()> NextClick;
    // Step 6 ends the wizard without the confirm-exit question.
    bool AskOnCancel = true;

    void FormActivate() override {
        if (InActivate)
            InActivate(*this);
        if (OnActivate)
            QTimer::singleShot(0, this, [this] { OnActivate(*this); });
    }
    void FormCloseQuery(bool& CanClose) override {
        if (AskOnCancel)
            TStepForm::FormCloseQuery(CanClose);
    }
    void btnNextClick() override {
        if (NextClick)
            NextClick();
        else
            TStepForm::btnNextClick();
    }

private:
    int FStep;
};
