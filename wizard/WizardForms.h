#pragma once

// What all wizard windows share: the application object, the modal window
// with its painted title bar, the step window's common controls and the
// form helpers of the steps.

#include <QColor>
#include <QFont>
#include <QIcon>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

#include "Artwork.h"
#include "Controls.h"
#include "ImageBtn.h"

// Modal results (the platform's numbering).
enum : int32_t { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// Message box flags used by the program.
enum : int32_t { MB_OK = 0, MB_ICONERROR = 0x10 };

// The application object: title, icon, the application-wide hint and its
// handler, and the standard boxes. Texts are the system's bytes, shown in
// the character set of the current language.
class TApplication {
public:
    std::string Title;
    QIcon Icon;
    // Set whenever the control under the mouse changes (idle-time tracking);
    // every change runs OnHint.
    std::string Hint;
    std::function<void()> OnHint;

    // A modal box with one OK button. Tests replace MessageBoxHook to record
    // the box instead of showing it.
    int32_t MessageBox(const std::string& Text, const std::string& Caption, int32_t Flags);
    std::function<int32_t(const std::string& Text, const std::string& Caption, int32_t Flags)>
        MessageBoxHook;

    // The standard report of an exception that escaped an event handler: an
    // error box with the exception's message, captioned with Title.
    void ShowException(const std::exception& E);

    // Starts the idle-time hint tracking over the program's windows.
    void StartHintTracking();
};

extern TApplication Application;

// The character set of the current language (0 without a translator).
uint8_t CurrentCharset();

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

    // Shows the window modally and returns the modal result it closed with.
    int32_t ShowModal();
    int32_t ModalResult() const { return FModalResult; }
    // A nonzero value asks the window to close: FormCloseQuery decides; when
    // it refuses, the modal result returns to 0 and the window stays.
    void SetModalResult(int32_t Value);

    // Runs an event handler: an exception that escapes it ends it and is
    // shown by Application.ShowException; the window stays shown.
    void RunHandler(const std::function<void()>& Handler);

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
    TTitleBar* FTitleBar = nullptr;
};

// The common look and controls of the six step windows. A derived window
// sets the places of Label3 and Label1, adds its own controls, and calls
// FormCreate at the end of its constructor.
class TStepForm : public TWizardForm {
public:
    struct TLayout {
        int ClientWidth = 554;
        int Step = 1;         // for the pictures
        int LeftFrameTop = 0; // imgLeft's frame, 169 wide
        int LeftFrameHeight = 329;
        int StepPictureLeft = 330;
        bool HasPrev = true;
        bool HasNext = true;
        bool HasCancel = true;
    };
    explicit TStepForm(const TLayout& Layout);
    ~TStepForm() override;

    TImage* imgLeft = nullptr;
    TImage* Image1 = nullptr;       // the step picture (imgStep on step 3)
    TLabel* Label3 = nullptr;       // heading style
    TLabel* Label1 = nullptr;       // text style
    TImageBtn* btnPrev = nullptr;   // (176, 288) "~lbl_Back"
    TImageBtn* btnNext = nullptr;   // (296, 288) "~lbl_Next"
    TImageBtn* btnCancel = nullptr; // (432, 288) "~lbl_Cancel"
    TStatusBar* StatusLine = nullptr;

    // Modal result 1 / 6 / 2. Steps 3 to 5 override Next and Back to clear
    // their result display after setting the result.
    virtual void btnNextClick();
    virtual void btnPrevClick();
    virtual void btnCancelClick();
    // Modal result 2: CanClose := ConfirmExit (step 6 overrides: no question).
    void FormCloseQuery(bool& CanClose) override;
    // StatusLine shows the application's hint text.
    void ShowHint();

protected:
    // Installs this window's ShowHint as the application's hint handler.
    virtual void FormCreate();
};

// The common colours: texts, window backgrounds, the fields of the steps'
// results (edits, memos, lists, the gauge).
extern const QColor TextColour;     // #574A76
extern const QColor FormBackground; // #F8F8F8
extern const QColor FieldColour;    // #C0C0DC

// Tahoma at PixelSize pixels.
QFont Tahoma(int PixelSize, bool Bold);
// Sets W's text colour: the WindowText, Text and ButtonText roles.
void SetTextColour(QWidget* W, const QColor& C);

// Styles of the step windows' texts.
void SetHeadingStyle(TLabel* Label); // bold Tahoma 16 px, #574A76, word wrap
void SetTextStyle(TLabel* Label);    // bold Tahoma 12 px, #574A76, word wrap
// A read-only memo without 3-D border, Tahoma 11 px, #574A76, on Background.
void SetDetailsStyle(TMemo* Memo, const QColor& Background);
// An image button of 114 x 33 at (Left, Top) with the strip of Kind.
TImageBtn* MakeImageBtn(QWidget* Parent, TButtonArt Kind, const std::string& Key, int Left, int Top,
                        TButtonLayout Layout = blGlyphLeft, int GlyphSize = 0, int TextMargin = 0);
// A 35 x 35 result picture at (Left, Top), hidden.
TImage* MakeResultPicture(QWidget* Parent, bool Success, int Left, int Top);

// Program-wide values shared by the steps.
extern bool SkipToFinish;
extern std::string FinishMessage;

// Shows the confirm-exit dialog modally; true exactly when it closed with Yes.
bool ConfirmExit();
// Paints Form's title (its hint) into its title bar.
void PaintFormTitle(TForm* Form, QPainter& Canvas);
// Title-bar height minus border width. Our windows draw their own title bar:
// a caption of 19 pixels and a border of 1, so 18.
int32_t GetCaptionBarHeight();
// The top of the painted title text: max((CaptionBarHeight - CharHeight) / 2,
// 0) + 2, from the window's outer top.
int TitleTextTop(int CaptionBarHeight, int CharHeight);
// Replaces the memo's lines by the lines of Text (quotes become apostrophes,
// CR LF and LF CR become LF, split at LF).
void SetMemoText(const std::string& Text, TMemo* Memo);
void SetControlsEnabled(bool Value, std::initializer_list<QWidget*> Controls);
// "[ " + the current date and time in the locale's short date and long
// time + " ] " + Details: the time-stamped details of a failure.
std::string StampDetails(const std::string& Details);
// Runs pending window messages.
void ProcessMessages();
