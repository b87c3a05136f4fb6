#include "WizardUser.h"

#include "WizardForms.h"

TWizardUser::TWizardUser() {
    OnTurn = [this](int Step, TStepForm& Form) { return Turn(Step, Form); };
}

std::string TWizardUser::Describe() const {
    TStepForm* Form = Shown.empty() ? nullptr : wiztest::StepWindow(Shown.back());
    if (!Form)
        return "no window";
    return "\"" + Form->Label1->Caption() + "\" / \"" + Form->StatusLine->SimpleText() + "\"";
}

void TWizardUser::Start(int TimeoutMs) {
    TStepDriver::Start(TimeoutMs, [this, TimeoutMs] {
        Fail("the wizard still ran after " + std::to_string(TimeoutMs) + " ms");
    });
}

void TWizardUser::Fail(const std::string& What) {
    if (OnFailure)
        OnFailure(Shown.empty() ? 0 : Shown.back(), What + ": " + Describe());
    Aborted = true;
}

bool TWizardUser::Turn(int Step, TStepForm& Form) {
    if (Aborted)
        return wiztest::CancelWhenEnabled(Step, Form, Press, AnswerConfirm);
    const auto Found = Turns.find(Step);
    if (Found == Turns.end()) {
        // A step the user did not expect: leave the wizard at once.
        Fail("shown unexpectedly");
        return false;
    }
    return Found->second();
}
