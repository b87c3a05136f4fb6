#pragma once

// The modal window of the wizard: frameless, with a title bar of its own
// whose title is painted from the window's hint.

#include <QPainter>

#include <cstdint>
#include <functional>
#include <memory>

#include "Controls.h"

// Modal results (the platform's numbering).
enum : int32_t { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// A modal window of the wizard: frameless, with a title bar of its own
// (title painted from the hint, PaintFormTitle), Delphi-style modal results.
class TWizardForm : public TForm {
public:
    // ClientWidth x ClientHeight is the client area below the title bar.
    // Minimize: the title bar carries the system menu, a minimise button and
    // the close box (steps); without it the title bar has no buttons (the
    // confirm-exit dialog), and only a close request from the window system
    // closes it that way.
    TWizardForm(int ClientWidth, int ClientHeight, bool Minimize);
    ~TWizardForm() override;

    // Shows the window modally and returns the modal result it closed with;
    // mrCancel once the application is terminated (Application.Terminate).
    int32_t ShowModal();
    int32_t ModalResult() const { return FModalResult; }
    // A nonzero value asks the window to close: FormCloseQuery decides; when
    // it refuses, the modal result returns to 0 and the window stays.
    void SetModalResult(int32_t Value);

    // Once the application is terminated: leaves the modal loop, at once or
    // when the running handler has returned; true when it did.
    bool EndIfTerminated();

    // Runs an event handler: an exception that escapes it ends it and is
    // shown by Application.ShowException; the window stays shown.
    void RunHandler(const std::function<void()>& Handler);

    // Sender's Signal runs Handler through RunHandler.
    template <class TSender, class TSignal>
    void BindHandler(TSender* Sender, TSignal Signal, std::function<void()> Handler) {
        QObject::connect(Sender, Signal, this,
                         [this, Handler = std::move(Handler)] { RunHandler(Handler); });
    }

    // What a close-box click does while Busy is set (the window's handler is
    // working): dropped, or acted on when the work has ended.
    enum class TCloseWhileBusy { Drop, Defer };
    void RunBusy(TCloseWhileBusy Policy, const std::function<void()>& Work);

    // The outer geometry: Left/Top of the whole window on the screen.
    int Left() const;
    int Top() const;
    void MoveTo(int Left, int Top);
    // Centre on the desktop at the first showing.
    bool CentreOnFirstShow = false;

    // Handlers. FormActivate runs once per showing, as soon as the window is
    // on the screen (queued after the show), through RunHandler.
    virtual void FormActivate() {}
    virtual void FormCloseQuery(bool& CanClose) { (void)CanClose; }

    // The title bar's height (GetCaptionBarHeight plus the border width).
    static int TitleBarHeight();

    // How many showings have run their activation handler so far.
    int ActivationCount() const { return FActivations; }

protected:
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;

private:
    // Runs the close query for a set modal result; closes or resets it.
    void CheckClose();
    // The close box or a close request from the window system.
    void CloseRequest();

    struct TTitleBar;
    int32_t FModalResult = mrNone;
    bool FInModal = false;
    bool FInCloseQuery = false;
    bool FClosing = false;
    int FHandlerDepth = 0;
    int FShowings = 0;
    int FActivations = 0;
    bool FBusy = false;
    TCloseWhileBusy FBusyPolicy = TCloseWhileBusy::Drop;
    bool FDeferredClose = false;
    bool FShownOnce = false;
    std::unique_ptr<TTitleBar> FTitleBar;
};

// Paints Form's title (its hint) into its title bar.
void PaintFormTitle(TForm* Form, QPainter& Canvas);
// Title-bar height minus border width. Our windows draw their own title bar:
// a caption of 19 pixels and a border of 1, so 18.
int32_t GetCaptionBarHeight();
// The top of the painted title text: max((CaptionBarHeight - CharHeight) / 2,
// 0) + 2, from the window's outer top.
int TitleTextTop(int CaptionBarHeight, int CharHeight);
