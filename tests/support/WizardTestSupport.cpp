#include "WizardTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "DlgConfirm.h"
#include "FormTranslation.h"
#include "MainBlock.h"

namespace wiztest {

bool IsStamped(const std::string& Text, const std::string& Rest) {
    static const std::regex Stamp(R"(\[ \S.* \S+ \] )");
    return Text.size() >= Rest.size() &&
           Text.compare(Text.size() - Rest.size(), Rest.size(), Rest) == 0 &&
           std::regex_match(Text.substr(0, Text.size() - Rest.size()), Stamp);
}

std::vector<TBoxRecord>& Boxes() {
    static std::vector<TBoxRecord> Records;
    return Records;
}

void Click(QAbstractButton* Button) {
    // A radio button or check box takes clicks only on its indicator and
    // text, which need not reach the middle of a wide control.
    QPoint At = Button->rect().center();
    QStyle::SubElement ClickRect = QStyle::SE_CustomBase;
    if (qobject_cast<QRadioButton*>(Button))
        ClickRect = QStyle::SE_RadioButtonClickRect;
    else if (qobject_cast<QCheckBox*>(Button))
        ClickRect = QStyle::SE_CheckBoxClickRect;
    if (ClickRect != QStyle::SE_CustomBase) {
        QStyleOptionButton Option;
        Option.initFrom(Button);
        Option.text = Button->text();
        Option.icon = Button->icon();
        Option.iconSize = Button->iconSize();
        At = Button->style()->subElementRect(ClickRect, &Option, Button).center();
    }
    QTest::mouseClick(Button, Qt::LeftButton, Qt::NoModifier, At);
}

bool WaitUntil(const std::function<bool()>& Cond, int TimeoutMs) {
    QElapsedTimer Timer;
    Timer.start();
    while (!Cond()) {
        if (Timer.elapsed() > TimeoutMs)
            return Cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

int32_t RunModal(TWizardForm* Form, const std::function<void()>& Script, int TimeoutMs) {
    const int Activations = Form->ActivationCount();
    QPointer<TWizardForm> Guard(Form);
    auto* Poll = new QTimer;
    Poll->setInterval(5);
    bool Started = false;
    QObject::connect(Poll, &QTimer::timeout, [&, Poll] {
        if (Started || !Guard || !Guard->isVisible() || Guard->ActivationCount() == Activations)
            return;
        Started = true;
        Poll->stop();
        Script();
    });
    QTimer Deadline;
    Deadline.setSingleShot(true);
    QObject::connect(&Deadline, &QTimer::timeout, [&] {
        if (Guard && Guard->isVisible()) {
            ADD_FAILURE() << "window still shown after " << TimeoutMs << " ms";
            Guard->done(mrNone);
        }
    });
    Poll->start();
    Deadline.start(TimeoutMs);
    const int32_t Result = Form->ShowModal();
    Deadline.stop();
    delete Poll;
    return Result;
}

namespace {
// Answers not yet given; dropped when the test ends, so that an answer to a
// question that never came cannot answer the next test's question.
std::vector<QPointer<QTimer>>& PendingAnswers() {
    static std::vector<QPointer<QTimer>> Pending;
    return Pending;
}

class TDropPendingAnswers : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        for (QPointer<QTimer>& Poll : PendingAnswers())
            delete Poll.data();
        PendingAnswers().clear();
    }
};
} // namespace

void AnswerConfirm(bool Yes) {
    auto* Poll = new QTimer(qApp);
    PendingAnswers().emplace_back(Poll);
    Poll->setInterval(5);
    QObject::connect(Poll, &QTimer::timeout, [Poll, Yes] {
        for (QWidget* W : QApplication::topLevelWidgets()) {
            auto* Dialog = dynamic_cast<TfrmConfirmExit*>(W);
            if (!Dialog || !Dialog->isVisible() || Dialog->ActivationCount() == 0)
                continue;
            Poll->stop();
            Poll->deleteLater();
            Click(Yes ? Dialog->btnYes : Dialog->btnNo);
            return;
        }
    });
    Poll->start();
}

std::string SourceLangDir() {
    return NV_SOURCE_LANG_DIR "/";
}

bool Collected(const QWidget* Control) {
    for (const auto& Item : FormTranslator()->Items())
        if (Item->Component == Control)
            return true;
    return false;
}

bool CancelWhenEnabled(int Step, TStepForm& Form) {
    return CancelWhenEnabled(Step, Form, Click, AnswerConfirm);
}

} // namespace wiztest

int main(int argc, char** argv) {
    // Widgets need a platform; the tests never open real windows.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication App(argc, argv);
    // The fonts the program registers at start.
    RegisterWindowsFonts();
    Application.MessageBoxHook = [](const std::string& Text, const std::string& Caption,
                                    int32_t Flags) {
        wiztest::Boxes().push_back({Text, Caption, Flags});
        return int32_t{1};
    };
    LangDir = wiztest::SourceLangDir();
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new wiztest::TDropPendingAnswers);
    return RUN_ALL_TESTS();
}
