#include "WizardApplication.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "CodePages.h"
#include "CommonGUI.h"
#include "Controls.h"
#include "WizardForm.h"

TApplication Application;

namespace {

bool InHandler = false;

void UpdateHint() {
    if (InHandler)
        return;
    std::string Hint;
    for (QWidget* W = QApplication::widgetAt(QCursor::pos()); W; W = W->parentWidget()) {
        if (auto* Form = dynamic_cast<TForm*>(W); Form && !Form->Hint().empty()) {
            Hint = Form->Hint();
            break;
        }
    }
    if (Hint == Application.Hint)
        return;
    Application.Hint = Hint;
    if (Application.OnHint)
        Application.OnHint();
}

} // namespace

TInHandler::TInHandler(bool Value) : FSaved(InHandler) {
    InHandler = Value;
}

TInHandler::~TInHandler() {
    InHandler = FSaved;
}

int32_t TApplication::MessageBox(const std::string& Text, const std::string& Caption,
                                 int32_t Flags) {
    if (Terminated)
        return 1; // IDOK, as the box would end at once
    if (MessageBoxHook)
        return MessageBoxHook(Text, Caption, Flags);
    const uint8_t Charset = CurrentCharset();
    QMessageBox Box((Flags & MB_ICONERROR) ? QMessageBox::Critical : QMessageBox::NoIcon,
                    DecodeText(Caption, Charset), DecodeText(Text, Charset), QMessageBox::Ok);
    TInHandler Idle(false);
    Box.exec();
    return 1; // IDOK
}

void TApplication::ShowException(const std::exception& E) {
    // As the platform's box does: a message that does not end in "." or a
    // character below it in code order gets a full stop.
    std::string Message = E.what();
    if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.')
        Message += '.';
    MessageBox(Message, Title.empty() ? std::string("NVUpdater") : Title, MB_OK | MB_ICONERROR);
}

void TApplication::Terminate() {
    Terminated = true;
    // Each ends its own loop, a wizard window once its running handler has
    // returned, so the work in hand is never cut off below it.
    for (QWidget* W : QApplication::topLevelWidgets()) {
        if (auto* Form = dynamic_cast<TWizardForm*>(W))
            Form->EndIfTerminated();
        else if (auto* Dialog = qobject_cast<QDialog*>(W); Dialog && Dialog->isVisible())
            Dialog->done(QDialog::Rejected);
    }
}

void TApplication::StartHintTracking() {
    // The application owns the timer: a later application starts its own.
    static QPointer<QTimer> Timer;
    if (Timer)
        return;
    Timer = new QTimer(qApp);
    Timer->setInterval(50);
    QObject::connect(Timer, &QTimer::timeout, [] { UpdateHint(); });
    Timer->start();
}

uint8_t CurrentCharset() {
    return Translator ? TUITranslator::CharsetOf(Translator->Language) : 0;
}
