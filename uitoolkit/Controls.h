#pragma once

// The control kinds of the wizard's windows, on Qt Widgets.
//
// The system's texts are 8-bit byte strings in the code page of the current
// language. Every control that shows such a text keeps the bytes and the
// character set of its font, and shows the bytes decoded with that set
// (CodePages.h); changing the set re-decodes what is shown.
//
// Kind tests (the translator's read and write rules) go by these classes,
// never by the Qt base: a picture is a QLabel but not a TLabel.
//
// Windowless kinds (TLabel, TImage, TBoundLabel, TImageBtn, TGauge) come
// before the windowed kinds in the child order of a container; see
// IsWindowless and ChildOrder.

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QWidget>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// The character set of a control's font (Windows numbering: 0, 238, 204,
// 255, ...). Kinds that show a system text re-decode it on a change.
class TFontCharset {
public:
    virtual ~TFontCharset() = default;
    uint8_t FontCharset() const { return FCharset; }
    void SetFontCharset(uint8_t Charset);

protected:
    virtual void CharsetChanged() {}
    QString Decode(const std::string& Bytes) const;
    // The lines as one text, one line each.
    QString Decode(const std::vector<std::string>& Lines) const;
    // The set in effect before the last change (for kinds that keep only
    // the shown text and must encode it back).
    uint8_t PreviousCharset() const { return FPrevious; }

private:
    uint8_t FCharset = 0;
    uint8_t FPrevious = 0;
};

// The part that every kind with one caption shares: the caption's bytes,
// shown decoded in the font's set. It is no kind of its own; the kinds
// below derive from it one by one, so a kind test never confuses them.
template <class Base> class TCaptioned : public Base, public TFontCharset {
public:
    explicit TCaptioned(QWidget* Parent) : Base(Parent) {
        // System texts are shown as they are, never read as markup.
        if constexpr (std::is_base_of_v<QLabel, Base>) {
            this->setTextFormat(Qt::PlainText);
            setAlignment(this->alignment());
        }
    }
    // The windows are laid out left to right in every language: a
    // right-to-left text keeps the side its control is aligned to.
    void setAlignment(Qt::Alignment Alignment) {
        Base::setAlignment(Alignment | Qt::AlignAbsolute);
    }
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& Text) {
        FCaption = Text;
        ShowCaption();
    }

protected:
    void CharsetChanged() override { ShowCaption(); }
    // After the shown caption changed.
    virtual void CaptionShown() {}

private:
    void ShowCaption() {
        if constexpr (std::is_base_of_v<QGroupBox, Base>)
            this->setTitle(Decode(FCaption));
        else
            this->setText(Decode(FCaption));
        CaptionShown();
    }
    std::string FCaption;
};

// The same for the kinds that hold lines of system text.
template <class Base> class TWithLines : public Base, public TFontCharset {
public:
    explicit TWithLines(QWidget* Parent) : Base(Parent) {}
    const std::vector<std::string>& Lines() const { return FLines; }
    void SetLines(const std::vector<std::string>& Lines) {
        FLines = Lines;
        this->setPlainText(Decode(FLines));
    }

protected:
    void CharsetChanged() override { this->setPlainText(Decode(FLines)); }

private:
    std::vector<std::string> FLines;
};

// Label: a windowless caption (TLabel).
class TLabel : public TCaptioned<QLabel> {
public:
    using TCaptioned::TCaptioned;
};

// Picture (TImage). No text.
class TImage : public QLabel {
public:
    explicit TImage(QWidget* Parent);
    void SetPicture(const QPixmap& Picture);
};

class TLabeledEdit;

// The separate label that a labeled edit places above itself. Not a TLabel.
class TBoundLabel : public TCaptioned<QLabel> {
public:
    using TCaptioned::TCaptioned;

protected:
    void CaptionShown() override;

private:
    friend class TLabeledEdit;
    TLabeledEdit* FEdit = nullptr; // the edit it belongs to
};

// Push button (TButton) and bitmap push button (TBitBtn).
class TButton : public TCaptioned<QPushButton> {
public:
    using TCaptioned::TCaptioned;
};

class TBitBtn : public TButton {
public:
    using TButton::TButton;
};

// Static text (TStaticText): a caption with a window of its own.
class TStaticText : public TCaptioned<QLabel> {
public:
    using TCaptioned::TCaptioned;
};

// Plain edit (TEdit). Qt's modified flag has the platform's meaning: set by
// typing, cleared whenever the program sets the text.
class TEdit : public QLineEdit, public TFontCharset {
public:
    explicit TEdit(QWidget* Parent);
    // As for the captions: a right-to-left text does not flip the alignment.
    void setAlignment(Qt::Alignment Alignment) {
        QLineEdit::setAlignment(Alignment | Qt::AlignAbsolute);
    }
    std::string Text() const;
    void SetText(const std::string& Text);

protected:
    void CharsetChanged() override;
};

// Labeled edit (TLabeledEdit): an edit with a TBoundLabel above it, in the
// same parent; the label follows the edit's position (3 pixels gap).
class TLabeledEdit : public TEdit {
public:
    explicit TLabeledEdit(QWidget* Parent);
    TBoundLabel* EditLabel() const { return FEditLabel; }
    // Places the edit and its label above it.
    void SetBounds(int Left, int Top, int Width, int Height);

    ~TLabeledEdit() override;

protected:
    bool event(QEvent* Event) override;

private:
    friend class TBoundLabel;
    void PlaceLabel();
    QPointer<TBoundLabel> FEditLabel; // owned; freed with the edit
};

// Memo (TMemo): lines of system text.
class TMemo : public TWithLines<QPlainTextEdit> {
public:
    using TWithLines::TWithLines;
    void Clear() { SetLines({}); }
};

// Rich text box (TRichEdit). Not a memo for the translator.
class TRichEdit : public TWithLines<QTextEdit> {
public:
    explicit TRichEdit(QWidget* Parent);
};

// Group box (TGroupBox): a container whose children the translator scans.
class TGroupBox : public TCaptioned<QGroupBox> {
public:
    using TCaptioned::TCaptioned;
};

// Status bar with one simple text panel (TStatusBar).
class TStatusBar : public TCaptioned<QLabel> {
public:
    explicit TStatusBar(QWidget* Parent);
    const std::string& SimpleText() const { return Caption(); }
    void SetSimpleText(const std::string& Text) { SetCaption(Text); }

private:
    // Its text is the simple text; it has no caption.
    using TCaptioned::Caption;
    using TCaptioned::SetCaption;
};

// Drop-down list with fixed items (TComboBox). ItemIndex -1: no choice.
class TComboBox : public QComboBox {
public:
    explicit TComboBox(QWidget* Parent);
    int ItemIndex() const { return currentIndex(); }
    void SetItemIndex(int Index) { setCurrentIndex(Index); }
};

// Radio button (TRadioButton) with a fixed caption.
class TRadioButton : public QRadioButton {
public:
    explicit TRadioButton(QWidget* Parent);
};

// Progress gauge (TGauge): windowless, horizontal bar, value as percentage.
class TGauge : public QWidget {
public:
    explicit TGauge(QWidget* Parent);
    int Progress() const { return FProgress; }
    void SetProgress(int Value); // held within MinValue..MaxValue
    int MinValue = 0;
    int MaxValue = 100;
    QColor BackColor{0xC0, 0xC0, 0xDC};
    QColor ForeColor{0x75, 0x75, 0xB3};

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    int FProgress = 0;
};

// A window (TForm). Its controls are children of Client(), placed in client
// coordinates; whatever the window draws around the client area (a title
// bar) is not a child of Client(). The hint holds the window's title key,
// later its translated title.
class TForm : public QDialog, public TFontCharset {
public:
    explicit TForm(QWidget* Parent = nullptr);
    QWidget* Client() const { return FClient; }
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& Text) { FHint = Text; }
    // The step number that Next leads to when nonzero.
    int32_t Tag = 0;

protected:
    // Places the client area inside the window (default: all of it).
    void SetClientRect(const QRect& R);
    void resizeEvent(QResizeEvent* Event) override;

private:
    QWidget* FClient;
    std::string FHint;
    bool FClientRectSet = false;
};

// The system's bytes in the code page of a character set, for Qt.
QString DecodeText(const std::string& Bytes, uint8_t Charset);

// Windowless kinds come first in a container's child order.
bool IsWindowless(const QWidget* Control);

// The direct child controls of Container in the platform's order: all
// windowless children, then all windowed ones, each group in the order in
// which they joined the container. For a TForm, the children of Client().
std::vector<QWidget*> ChildOrder(QWidget* Container);
