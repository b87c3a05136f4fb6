#include "WizardForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>

#include <algorithm>

#include "CodePages.h"
#include "FormStyles.h"
#include "SysUtils.h"
#include "WizardApplication.h"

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

} // namespace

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
    : FTitleBar(std::make_unique<TTitleBar>()) {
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

TWizardForm::~TWizardForm() = default;

int32_t TWizardForm::ShowModal() {
    FModalResult = mrNone;
    if (Application.Terminated)
        return mrCancel;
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
    return Application.Terminated ? mrCancel : FModalResult;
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
    if (EndIfTerminated())
        return;
    if (CanClose) {
        FClosing = true;
        done(FModalResult);
        FClosing = false;
    } else {
        FModalResult = mrNone;
    }
}

bool TWizardForm::EndIfTerminated() {
    if (!Application.Terminated || !FInModal || FHandlerDepth != 0)
        return false;
    FClosing = true;
    done(mrCancel);
    FClosing = false;
    return true;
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
    if (EndIfTerminated())
        return;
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
        // Without an icon of its own, the application's.
        const QIcon Icon = windowIcon();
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
    // What the window system (a task bar) shows for the window: the
    // application title. The drawn title bar shows the window's own.
    setWindowTitle(DecodeText(Application.Title, CurrentCharset()));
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
