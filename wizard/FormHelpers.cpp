#include "FormHelpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <memory>
#include <vector>

#include "CodePages.h"
#include "DlgConfirm.h"
#include "MainBlock.h"
#include "WizardApplication.h"

bool SkipToFinish = false;
std::string FinishMessage;

bool ConfirmExit() {
    // Tests of a single window run without the main block's dialog.
    std::unique_ptr<TfrmConfirmExit> Own;
    TfrmConfirmExit* Dialog = frmConfirmExit;
    if (!Dialog) {
        Own = std::make_unique<TfrmConfirmExit>();
        Dialog = Own.get();
    }
    return Dialog->ShowModal() == mrYes;
}

void SetMemoText(const std::string& Text, TMemo* Memo) {
    std::string S = Text;
    std::replace(S.begin(), S.end(), '"', '\'');
    auto ReplaceAll = [](const std::string& In, const char* Pair) {
        std::string Out;
        Out.reserve(In.size());
        for (size_t I = 0; I < In.size(); ++I) {
            if (In[I] == Pair[0] && I + 1 < In.size() && In[I + 1] == Pair[1]) {
                Out += '\n';
                ++I;
            } else {
                Out += In[I];
            }
        }
        return Out;
    };
    S = ReplaceAll(S, "\r\n");
    S = ReplaceAll(S, "\n\r");
    std::vector<std::string> Lines;
    size_t Start = 0;
    for (;;) {
        const size_t End = S.find('\n', Start);
        if (End == std::string::npos) {
            Lines.push_back(S.substr(Start));
            break;
        }
        Lines.push_back(S.substr(Start, End - Start));
        Start = End + 1;
    }
    Memo->SetLines(Lines);
}

void SetControlsEnabled(bool Value, std::initializer_list<QWidget*> Controls) {
    for (QWidget* Control : Controls)
        Control->setEnabled(Value);
}

std::string StampDetails(const std::string& Details) {
    const QLocale Locale;
    const QDateTime Now = QDateTime::currentDateTime();
    // The long time without a zone name, as the platform formats it.
    QString TimeFormat = Locale.timeFormat(QLocale::LongFormat);
    TimeFormat.remove(QStringLiteral(" t")).remove(QLatin1Char('t'));
    const QString Stamp = Locale.toString(Now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                          Locale.toString(Now.time(), TimeFormat.trimmed());
    return "[ " + Utf8ToCharset(Stamp.toStdString(), CurrentCharset()) + " ] " + Details;
}

void ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
