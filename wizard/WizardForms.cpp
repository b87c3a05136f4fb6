#include "WizardForms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "CodePages.h"
#include "DlgConfirm.h"
#include "MainBlock.h"
#include "SysUtils.h"

TApplication Application;
bool SkipToFinish = false;
std::string FinishMessage;

const QColor TextColour(0x57, 0x4A, 0x76);
const QColor FormBackground(0xF8, 0xF8, 0xF8);
const QColor FieldColour(0xC0, 0xC0, 0xDC);

QFont Tahoma(int PixelSize, bool Bold) {
    QFont F(QStringLiteral("Tahoma"));
    F.setPixelSize(PixelSize);
    F.setBold(Bold);
    return F;
}

void SetTextColour(QWidget* W, const QColor& C) {
    QPalette P = W->palette();
    P.setColor(QPalette::WindowText, C);
    P.setColor(QPalette::Text, C);
    P.setColor(QPalette::ButtonText, C);
    W->setPalette(P);
}

namespace {

// Our title bar's metrics, in place of the system's non-client metrics: a
// caption band of 19 pixels that includes the 1-pixel border line above it,
// the classic desktop's default look.
constexpr int CaptionHeight = 19;
constexpr int BorderWidth = 1;

// Title-bar button places: the system-menu icon at the left (the title text
// starts at x 25, right of it), minimise and close at the right.
constexpr int IconSize = 16;
constexpr int ButtonWidth = 16;
constexpr int ButtonHeight = 14;

const QColor ActiveCaption(0x57, 0x4A, 0x76);
const QColor InactiveCaption(0x9A, 0x93, 0xAD);
const QColor FrameColour(0x3C, 0x33, 0x52);
const QColor TitleTextColour(0xFF, 0xFF, 0xFF);

// The hint is taken only when the event loop of a modal window is idle, not
// while a handler runs pending messages: the innermost of the two decides.
bool InHandler = false;

class TInHandler {
public:
    explicit TInHandler(bool Value) : FSaved(InHandler) { InHandler = Value; }
    ~TInHandler() { InHandler = FSaved; }
    TInHandler(const TInHandler&) = delete;
    TInHandler& operator=(const TInHandler&) = delete;

private:
    bool FSaved;
};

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

TStepForm* HintOwner = nullptr;

} // namespace

// ---------------------------------------------------------------------------
// TApplication

int32_t TApplication::MessageBox(const std::string& Text, const std::string& Caption,
                                 int32_t Flags) {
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
    MessageBox(E.what(), Title.empty() ? std::string("NVUpdater") : Title, MB_OK | MB_ICONERROR);
}

void TApplication::StartHintTracking() {
    static QTimer* Timer = nullptr;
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

// ---------------------------------------------------------------------------
// TWizardForm

enum class TTitleButton { None, SystemMenu, Minimize, Close };

struct TWizardForm::TTitleBar {
    bool Minimize = true;
    TTitleButton Pressed = TTitleButton::None;
    bool Dragging = false;
    QPoint DragOffset;

    QRect IconRect() const {
        return QRect(BorderWidth + 3, (CaptionHeight - IconSize) / 2 + 1, IconSize, IconSize);
    }
    QRect CloseRect(int Width) const {
        return QRect(Width - BorderWidth - 2 - ButtonWidth, (CaptionHeight - ButtonHeight) / 2 + 1,
                     ButtonWidth, ButtonHeight);
    }
    QRect MinimizeRect(int Width) const {
        return CloseRect(Width).translated(-(ButtonWidth + 2), 0);
    }
    TTitleButton HitTest(const QPoint& P, int Width) const {
        if (P.y() >= CaptionHeight)
            return TTitleButton::None;
        // The confirm-exit dialog has no title-bar buttons.
        if (!Minimize)
            return TTitleButton::None;
        if (CloseRect(Width).contains(P))
            return TTitleButton::Close;
        if (MinimizeRect(Width).contains(P))
            return TTitleButton::Minimize;
        if (IconRect().contains(P))
            return TTitleButton::SystemMenu;
        return TTitleButton::None;
    }
};

TWizardForm::TWizardForm(int ClientWidth, int ClientHeight, bool Minimize)
    : FTitleBar(new TTitleBar) {
    FTitleBar->Minimize = Minimize;
    Qt::WindowFlags Flags = Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint;
    if (Minimize)
        Flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(Flags);
    setFont(Tahoma(11, false));
    QPalette P = palette();
    P.setColor(QPalette::Window, FormBackground);
    setPalette(P);
    setAutoFillBackground(true);
    setFixedSize(ClientWidth + 2 * BorderWidth, CaptionHeight + ClientHeight + BorderWidth);
    SetClientRect(QRect(BorderWidth, CaptionHeight, ClientWidth, ClientHeight));
}

TWizardForm::~TWizardForm() {
    delete FTitleBar;
}

int32_t TWizardForm::ShowModal() {
    FModalResult = mrNone;
    // Placed before it shows, so it never appears elsewhere first.
    if (CentreOnFirstShow && !FShownOnce) {
        if (QScreen* S = QGuiApplication::primaryScreen())
            move(S->availableGeometry().center() - rect().center());
    }
    FShownOnce = true;
    FInModal = true;
    {
        TInHandler Idle(false);
        exec();
    }
    FInModal = false;
    return FModalResult;
}

void TWizardForm::SetModalResult(int32_t Value) {
    FModalResult = Value;
    // As on the platform, the close is decided once the running handler has
    // returned, not in the middle of it.
    if (Value != mrNone && FHandlerDepth == 0)
        CheckClose();
}

void TWizardForm::CheckClose() {
    if (!FInModal || FInCloseQuery || FModalResult == mrNone)
        return;
    bool CanClose = true;
    FInCloseQuery = true;
    ++FHandlerDepth;
    try {
        TInHandler Handler(true);
        FormCloseQuery(CanClose);
    } catch (const std::exception& E) {
        CanClose = false;
        Application.ShowException(E);
    }
    --FHandlerDepth;
    FInCloseQuery = false;
    if (CanClose) {
        FClosing = true;
        done(FModalResult);
        FClosing = false;
    } else {
        FModalResult = mrNone;
    }
}

void TWizardForm::RunHandler(const std::function<void()>& Handler) {
    ++FHandlerDepth;
    try {
        TInHandler InHandler(true);
        Handler();
    } catch (const std::exception& E) {
        Application.ShowException(E);
    } catch (...) {
        Application.ShowException(Exception("Unknown exception"));
    }
    --FHandlerDepth;
    if (FHandlerDepth == 0 && FModalResult != mrNone)
        CheckClose();
}

void TWizardForm::RunBusy(TCloseWhileBusy Policy, const std::function<void()>& Work) {
    const bool WasBusy = FBusy;
    const TCloseWhileBusy OldPolicy = FBusyPolicy;
    FBusy = true;
    FBusyPolicy = Policy;
    auto Finish = [&] {
        FBusy = WasBusy;
        FBusyPolicy = OldPolicy;
        if (!FBusy && FDeferredClose) {
            FDeferredClose = false;
            SetModalResult(mrCancel);
        }
    };
    try {
        Work();
    } catch (...) {
        Finish();
        throw;
    }
    Finish();
}

void TWizardForm::CloseRequest() {
    if (FBusy) {
        if (FBusyPolicy == TCloseWhileBusy::Defer)
            FDeferredClose = true;
        return;
    }
    SetModalResult(mrCancel);
}

int TWizardForm::Left() const {
    return x();
}
int TWizardForm::Top() const {
    return y();
}
void TWizardForm::MoveTo(int Left, int Top) {
    move(Left, Top);
}

int TWizardForm::TitleBarHeight() {
    return GetCaptionBarHeight() + BorderWidth;
}

void TWizardForm::paintEvent(QPaintEvent* Event) {
    QDialog::paintEvent(Event);
    QPainter Canvas(this);
    const int W = width();
    const bool Active = isActiveWindow();
    Canvas.fillRect(QRect(0, 0, W, CaptionHeight), Active ? ActiveCaption : InactiveCaption);
    Canvas.setPen(FrameColour);
    Canvas.drawRect(QRect(0, 0, W - 1, height() - 1));

    if (FTitleBar->Minimize) {
        const QIcon Icon = windowIcon().isNull() ? Application.Icon : windowIcon();
        if (!Icon.isNull())
            Icon.paint(&Canvas, FTitleBar->IconRect());
    }
    auto DrawButton = [&](const QRect& R, bool Close) {
        Canvas.fillRect(R, FormBackground);
        Canvas.setPen(QPen(TextColour, 2));
        if (Close) {
            Canvas.drawLine(R.adjusted(4, 3, -4, -3).topLeft(),
                            R.adjusted(4, 3, -4, -3).bottomRight());
            Canvas.drawLine(R.adjusted(4, 3, -4, -3).topRight(),
                            R.adjusted(4, 3, -4, -3).bottomLeft());
        } else {
            Canvas.drawLine(R.left() + 4, R.bottom() - 3, R.right() - 5, R.bottom() - 3);
        }
    };
    if (FTitleBar->Minimize) {
        DrawButton(FTitleBar->MinimizeRect(W), false);
        DrawButton(FTitleBar->CloseRect(W), true);
    }
    PaintFormTitle(this, Canvas);
}

void TWizardForm::changeEvent(QEvent* Event) {
    QDialog::changeEvent(Event);
    // The title is painted in both states; the repaint draws it again.
    if (Event->type() == QEvent::ActivationChange)
        update(QRect(0, 0, width(), CaptionHeight));
}

void TWizardForm::closeEvent(QCloseEvent* Event) {
    if (FClosing || !FInModal) {
        Event->accept();
        return;
    }
    // A close request from the window system is the close box.
    Event->ignore();
    CloseRequest();
}

void TWizardForm::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    if (Event->spontaneous())
        return;
    const int Showing = ++FShowings;
    QMetaObject::invokeMethod(
        this,
        [this, Showing] {
            if (Showing != FShowings || !isVisible())
                return;
            RunHandler([this] { FormActivate(); });
            ++FActivations;
        },
        Qt::QueuedConnection);
}

void TWizardForm::keyPressEvent(QKeyEvent* Event) {
    // Esc does not close a window of ours.
    if (Event->key() == Qt::Key_Escape) {
        Event->accept();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TWizardForm::mousePressEvent(QMouseEvent* Event) {
    const QPoint P = Event->position().toPoint();
    if (Event->button() != Qt::LeftButton || P.y() >= CaptionHeight) {
        QDialog::mousePressEvent(Event);
        return;
    }
    FTitleBar->Pressed = FTitleBar->HitTest(P, width());
    if (FTitleBar->Pressed == TTitleButton::SystemMenu) {
        FTitleBar->Pressed = TTitleButton::None;
        QMenu Menu(this);
        QAction* Min = Menu.addAction(QStringLiteral("Minimize"));
        Min->setEnabled(FTitleBar->Minimize);
        Menu.addSeparator();
        QAction* Close = Menu.addAction(QStringLiteral("Close"));
        QAction* Chosen = Menu.exec(mapToGlobal(QPoint(0, CaptionHeight)));
        if (Chosen == Min)
            showMinimized();
        else if (Chosen == Close)
            CloseRequest();
    } else if (FTitleBar->Pressed == TTitleButton::None) {
        FTitleBar->Dragging = true;
        FTitleBar->DragOffset = Event->globalPosition().toPoint() - pos();
    }
    Event->accept();
}

void TWizardForm::mouseMoveEvent(QMouseEvent* Event) {
    if (FTitleBar->Dragging) {
        move(Event->globalPosition().toPoint() - FTitleBar->DragOffset);
        Event->accept();
        return;
    }
    QDialog::mouseMoveEvent(Event);
}

void TWizardForm::mouseReleaseEvent(QMouseEvent* Event) {
    if (Event->button() != Qt::LeftButton) {
        QDialog::mouseReleaseEvent(Event);
        return;
    }
    FTitleBar->Dragging = false;
    const TTitleButton Pressed = FTitleBar->Pressed;
    FTitleBar->Pressed = TTitleButton::None;
    if (Pressed != TTitleButton::None &&
        FTitleBar->HitTest(Event->position().toPoint(), width()) == Pressed) {
        if (Pressed == TTitleButton::Minimize)
            showMinimized();
        else if (Pressed == TTitleButton::Close)
            CloseRequest();
    }
    Event->accept();
}

// ---------------------------------------------------------------------------
// TStepForm

TStepForm::TStepForm(const TLayout& Layout) : TWizardForm(Layout.ClientWidth, 341, true) {
    QWidget* C = Client();
    imgLeft = new TImage(C);
    imgLeft->setGeometry(0, Layout.LeftFrameTop, 169, Layout.LeftFrameHeight);
    imgLeft->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    imgLeft->SetPicture(LeftPicture(Layout.Step));

    Image1 = new TImage(C);
    Image1->setGeometry(Layout.StepPictureLeft, 0, 224, 40);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->SetPicture(StepPicture(Layout.Step));

    Label3 = new TLabel(C);
    SetHeadingStyle(Label3);
    Label1 = new TLabel(C);
    SetTextStyle(Label1);

    // Bound through the virtual, so a step's override is the handler.
    auto Wire = [this](TImageBtn* Button, void (TStepForm::*Click)()) {
        BindHandler(Button, &QAbstractButton::clicked, [this, Click] { (this->*Click)(); });
    };
    if (Layout.HasPrev) {
        btnPrev = MakeImageBtn(C, TButtonArt::Back, "~lbl_Back", 176, 288);
        Wire(btnPrev, &TStepForm::btnPrevClick);
    }
    if (Layout.HasNext) {
        btnNext = MakeImageBtn(C, TButtonArt::Next, "~lbl_Next", 296, 288);
        Wire(btnNext, &TStepForm::btnNextClick);
    }
    if (Layout.HasCancel) {
        btnCancel = MakeImageBtn(C, TButtonArt::Cancel, "~lbl_Cancel", 432, 288);
        Wire(btnCancel, &TStepForm::btnCancelClick);
    }

    StatusLine = new TStatusBar(C);
    StatusLine->setGeometry(0, 318, Layout.ClientWidth, 23);
    StatusLine->setFont(Tahoma(11, true));
    SetTextColour(StatusLine, TextColour);
    QPalette P = StatusLine->palette();
    P.setColor(QPalette::Window, FormBackground);
    StatusLine->setPalette(P);
    StatusLine->setAutoFillBackground(true);
}

TStepForm::~TStepForm() {
    if (HintOwner == this) {
        HintOwner = nullptr;
        Application.OnHint = nullptr;
    }
}

void TStepForm::btnNextClick() {
    SetModalResult(mrOk);
}
void TStepForm::btnPrevClick() {
    SetModalResult(mrYes);
}
void TStepForm::btnCancelClick() {
    SetModalResult(mrCancel);
}

void TStepForm::FormCloseQuery(bool& CanClose) {
    if (ModalResult() == mrCancel)
        CanClose = ConfirmExit();
}

void TStepForm::ShowHint() {
    StatusLine->SetSimpleText(Application.Hint);
}

void TStepForm::FormCreate() {
    HintOwner = this;
    Application.OnHint = [this] { ShowHint(); };
}

// ---------------------------------------------------------------------------
// Styles

namespace {

// Bold Tahoma of PixelSize in the text colour, transparent, word wrap.
void SetLabelStyle(TLabel* Label, int PixelSize) {
    Label->setFont(Tahoma(PixelSize, true));
    SetTextColour(Label, TextColour);
    Label->setAutoFillBackground(false);
    Label->setWordWrap(true);
    Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

} // namespace

void SetHeadingStyle(TLabel* Label) {
    SetLabelStyle(Label, 16);
}

void SetTextStyle(TLabel* Label) {
    SetLabelStyle(Label, 12);
}

void SetDetailsStyle(TMemo* Memo, const QColor& Background) {
    Memo->setReadOnly(true);
    Memo->setFrameShape(QFrame::NoFrame);
    Memo->setFont(Tahoma(11, false));
    QPalette P = Memo->palette();
    P.setColor(QPalette::Text, TextColour);
    P.setColor(QPalette::Base, Background);
    Memo->setPalette(P);
}

TImageBtn* MakeImageBtn(QWidget* Parent, TButtonArt Kind, const std::string& Key, int Left, int Top,
                        TButtonLayout Layout, int GlyphSize, int TextMargin) {
    auto* Button = new TImageBtn(Parent);
    Button->Glyph = ButtonStrip(Kind);
    Button->NumGlyphs = 4;
    Button->Layout = Layout;
    Button->GlyphSize = GlyphSize;
    Button->TextMargin = TextMargin;
    Button->Caption2 = Key;
    Button->setFont(Tahoma(12, false));
    Button->FontColor = QColor(0xFF, 0xFF, 0xFF);
    Button->setGeometry(Left, Top, 114, 33);
    return Button;
}

TImage* MakeResultPicture(QWidget* Parent, bool Success, int Left, int Top) {
    auto* Picture = new TImage(Parent);
    Picture->setGeometry(Left, Top, 35, 35);
    Picture->SetPicture(Success ? SuccessPicture() : FailurePicture());
    Picture->hide();
    return Picture;
}

// ---------------------------------------------------------------------------
// Form helpers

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

int TitleTextTop(int CaptionBarHeight, int CharHeight) {
    return std::max((CaptionBarHeight - CharHeight) / 2, 0) + 2;
}

void PaintFormTitle(TForm* Form, QPainter& Canvas) {
    const QFont Font = Form->font();
    const QFontMetrics Metrics(Font);
    const int CharHeight = Font.pixelSize() > 0 ? Font.pixelSize() : Metrics.height();
    const int Y = TitleTextTop(GetCaptionBarHeight(), CharHeight);
    Canvas.save();
    Canvas.setFont(Font);
    Canvas.setPen(TitleTextColour);
    Canvas.setBackgroundMode(Qt::TransparentMode);
    // (25, Y) is the top of the text cell, as the platform's text output
    // places it.
    Canvas.drawText(QPoint(25, Y + Metrics.ascent()),
                    DecodeText(Form->Hint(), Form->FontCharset()));
    Canvas.restore();
}

int32_t GetCaptionBarHeight() {
    return CaptionHeight - BorderWidth;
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
