#include "StepDriver.h"

#include <QApplication>
#include <QEvent>

#include "MainBlock.h"
#include "UpdateNVProcess.h"
#include "WizardForms.h"

namespace wiztest {

TStepForm* StepWindow(int N) {
    if (!StepForms || N < 1 || N > 6)
        return nullptr;
    return dynamic_cast<TStepForm*>((*StepForms)[static_cast<size_t>(N - 1)]);
}

bool CancelWhenEnabled(int Step, TStepForm& Form,
                       const std::function<void(QAbstractButton*)>& Press,
                       const std::function<void(bool)>& Answer) {
    if (!Form.btnCancel->isEnabled())
        return false;
    if (Step != 6)
        Answer(true);
    Press(Form.btnCancel);
    return true;
}

void TStepDriver::Start(int TimeoutMs, const std::function<void()>& OnTimeout) {
    FOnTimeout = OnTimeout;
    qApp->installEventFilter(this);
    FPoll.setInterval(5);
    QObject::connect(&FPoll, &QTimer::timeout, this, [this] { Tick(); });
    FDeadline.setSingleShot(true);
    QObject::connect(&FDeadline, &QTimer::timeout, this, [this] {
        if (FOnTimeout)
            FOnTimeout();
    });
    FPoll.start();
    if (TimeoutMs > 0)
        FDeadline.start(TimeoutMs);
}

void TStepDriver::Stop() {
    FPoll.stop();
    FDeadline.stop();
    QObject::disconnect(&FPoll, nullptr, this, nullptr);
    QObject::disconnect(&FDeadline, nullptr, this, nullptr);
    qApp->removeEventFilter(this);
}

void TStepDriver::Run(const std::function<void()>& Wizard, int TimeoutMs,
                      const std::function<void()>& OnTimeout) {
    Start(TimeoutMs, OnTimeout);
    Wizard();
    Stop();
}

bool TStepDriver::eventFilter(QObject* Object, QEvent* Event) {
    if (Event->type() == QEvent::Show && StepForms)
        for (int N = 1; N <= 6; ++N)
            if (Object == StepWindow(N)) {
                Shown.push_back(N);
                FActivationsAtShow = StepWindow(N)->ActivationCount();
                FActed = false;
            }
    return false;
}

void TStepDriver::Tick() {
    if (UpdateEngine && !FEngineSeen) {
        FEngineSeen = true;
        if (OnEngine)
            OnEngine(*UpdateEngine);
    }
    if (Shown.empty() || FActed || FInTurn || !OnTurn)
        return;
    TStepForm* Form = StepWindow(Shown.back());
    if (!Form || !Form->isVisible() || Form->ActivationCount() == FActivationsAtShow)
        return;
    // A turn's click may run a nested loop (the confirm-exit dialog, a
    // step's own message points): no second go meanwhile.
    const size_t Showing = Shown.size();
    FInTurn = true;
    const bool Acted = OnTurn(Shown.back(), *Form);
    FInTurn = false;
    if (Shown.size() == Showing)
        FActed = Acted;
}

} // namespace wiztest
