#include "WizardUser.h"

#include <QApplication>
#include <QEvent>

#include "MainBlock.h"
#include "WizardForms.h"

TStepForm* TWizardUser::StepWindow(int N) {
    if (!StepForms || N < 1 || N > 6)
        return nullptr;
    return dynamic_cast<TStepForm*>((*StepForms)[static_cast<size_t>(N - 1)]);
}

std::string TWizardUser::Describe() const {
    TStepForm* Form = Shown.empty() ? nullptr : StepWindow(Shown.back());
    if (!Form)
        return "no window";
    return "\"" + Form->Label1->Caption() + "\" / \"" + Form->StatusLine->SimpleText() + "\"";
}

void TWizardUser::Start(int TimeoutMs) {
    qApp->installEventFilter(this);
    FPoll.setInterval(5);
    QObject::connect(&FPoll, &QTimer::timeout, this, [this] { Tick(); });
    FDeadline.setSingleShot(true);
    QObject::connect(&FDeadline, &QTimer::timeout, this, [this, TimeoutMs] {
        Fail("the wizard still ran after " + std::to_string(TimeoutMs) + " ms");
    });
    FPoll.start();
    if (TimeoutMs > 0)
        FDeadline.start(TimeoutMs);
}

void TWizardUser::Stop() {
    FPoll.stop();
    FDeadline.stop();
    qApp->removeEventFilter(this);
}

bool TWizardUser::eventFilter(QObject* O, QEvent* E) {
    if (E->type() == QEvent::Show && StepForms)
        for (int N = 1; N <= 6; ++N)
            if (O == StepWindow(N)) {
                Shown.push_back(N);
                FActivationsAtShow = StepWindow(N)->ActivationCount();
                FActed = false;
            }
    return false;
}

void TWizardUser::Fail(const std::string& What) {
    // Shown is empty until a first window has come up, so back() is guarded here and in Describe.
    if (OnFailure)
        OnFailure(Shown.empty() ? 0 : Shown.back(), What + ": " + Describe());
    Aborted = true;
}

void TWizardUser::Tick() {
    if (OnTick)
        OnTick();
    if (Shown.empty() || FActed)
        return;
    TStepForm* Form = StepWindow(Shown.back());
    if (!Form || !Form->isVisible() || Form->ActivationCount() == FActivationsAtShow)
        return;
    if (Aborted) {
        if (!Form->btnCancel->isEnabled())
            return;
        FActed = true;
        if (Shown.back() != 6)
            AnswerConfirm(true);
        Press(Form->btnCancel);
        return;
    }
    const auto Turn = Turns.find(Shown.back());
    if (Turn == Turns.end()) {
        // A step the user did not expect: leave the wizard at once.
        Fail("shown unexpectedly");
        return;
    }
    FActed = Turn->second();
}
