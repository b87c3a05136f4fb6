#include "Controls.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QResizeEvent>

#include <algorithm>

#include "CodePages.h"
#include "CommonGUI.h"
#include "ImageBtn.h"

void TFontCharset::SetFontCharset(uint8_t Charset) {
    if (Charset == FCharset)
        return;
    FPrevious = FCharset;
    FCharset = Charset;
    CharsetChanged();
}

QString DecodeText(const std::string& Bytes, uint8_t Charset) {
    return QString::fromStdString(CharsetToUtf8(Bytes, Charset));
}

QString TFontCharset::Decode(const std::string& Bytes) const {
    return DecodeText(Bytes, FCharset);
}

QString TFontCharset::Decode(const std::vector<std::string>& Lines) const {
    QStringList Parts;
    Parts.reserve(static_cast<qsizetype>(Lines.size()));
    for (const std::string& Line : Lines)
        Parts << Decode(Line);
    return Parts.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- captions

TImage::TImage(QWidget* Parent) : QLabel(Parent) {}

void TImage::SetPicture(const QPixmap& Picture) {
    setPixmap(Picture);
}

// The label sizes itself to its text and stays above its edit.
void TBoundLabel::CaptionShown() {
    adjustSize();
    if (FEdit)
        FEdit->PlaceLabel();
}

// ------------------------------------------------------------------ edits

TEdit::TEdit(QWidget* Parent) : QLineEdit(Parent) {
    setAlignment(alignment());
}

std::string TEdit::Text() const {
    return Utf8ToCharset(text().toStdString(), FontCharset());
}

void TEdit::SetText(const std::string& Text) {
    setText(Decode(Text));
}

void TEdit::CharsetChanged() {
    // The shown text stands for bytes of the previous set; show those bytes
    // in the new one. Typing done so far stays marked as typing.
    const bool Modified = isModified();
    setText(Decode(Utf8ToCharset(text().toStdString(), PreviousCharset())));
    setModified(Modified);
}

TLabeledEdit::TLabeledEdit(QWidget* Parent) : TEdit(Parent), FEditLabel(new TBoundLabel(Parent)) {
    FEditLabel->FEdit = this;
    PlaceLabel();
}

TLabeledEdit::~TLabeledEdit() {
    delete FEditLabel.data();
}

void TLabeledEdit::SetBounds(int Left, int Top, int Width, int Height) {
    setGeometry(Left, Top, Width, Height);
    PlaceLabel();
}

void TLabeledEdit::PlaceLabel() {
    if (FEditLabel)
        FEditLabel->move(x(), y() - FEditLabel->height() - 3);
}

bool TLabeledEdit::event(QEvent* Event) {
    // Move events of a hidden edit arrive when it is shown.
    switch (Event->type()) {
    case QEvent::Move:
        PlaceLabel();
        break;
    case QEvent::ShowToParent:
        if (FEditLabel)
            FEditLabel->show();
        break;
    case QEvent::HideToParent:
        if (FEditLabel)
            FEditLabel->hide();
        break;
    case QEvent::EnabledChange:
        if (FEditLabel)
            FEditLabel->setEnabled(isEnabled());
        break;
    default:
        break;
    }
    return TEdit::event(Event);
}

TRichEdit::TRichEdit(QWidget* Parent) : TWithLines(Parent) {
    setAcceptRichText(false);
}

// ------------------------------------------------------------- containers

TStatusBar::TStatusBar(QWidget* Parent) : TCaptioned(Parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
}

namespace {

// The application's style, except that a drop-down list opens as a list
// below its field (some styles open a menu over the field instead, in the
// menu's colours and with every item), and that the closed field is flat in
// its own colour (some styles shade it from a lighter tone).
class TListPopupStyle : public QProxyStyle {
public:
    TListPopupStyle() : QProxyStyle(QApplication::style()->name()) {}
    int styleHint(StyleHint Hint, const QStyleOption* Option, const QWidget* Widget,
                  QStyleHintReturn* Return) const override {
        if (Hint == SH_ComboBox_Popup)
            return 0;
        return QProxyStyle::styleHint(Hint, Option, Widget, Return);
    }
    void drawPrimitive(PrimitiveElement Element, const QStyleOption* Option, QPainter* Painter,
                       const QWidget* Widget) const override {
        if (Element == PE_PanelButtonCommand && qobject_cast<const QComboBox*>(Widget)) {
            const QColor Field = Option->palette.color(QPalette::Button);
            Painter->save();
            Painter->fillRect(Option->rect, Field);
            Painter->setPen(Field.darker(140));
            Painter->drawRect(Option->rect.adjusted(0, 0, -1, -1));
            Painter->restore();
            return;
        }
        QProxyStyle::drawPrimitive(Element, Option, Painter, Widget);
    }
};

QStyle* ListPopupStyle() {
    static QPointer<QStyle> Style;
    if (!Style) {
        Style = new TListPopupStyle;
        Style->setParent(qApp);
    }
    return Style;
}

} // namespace

TComboBox::TComboBox(QWidget* Parent) : QComboBox(Parent) {
    setEditable(false);
    // The list then takes the field's font and colours and shows the
    // platform's default of 8 rows at most.
    setStyle(ListPopupStyle());
    setMaxVisibleItems(8);
}

TRadioButton::TRadioButton(QWidget* Parent) : QRadioButton(Parent) {}

// ------------------------------------------------------------------ gauge

TGauge::TGauge(QWidget* Parent) : QWidget(Parent) {}

void TGauge::SetProgress(int Value) {
    const int Low = std::min(MinValue, MaxValue);
    const int High = std::max(MinValue, MaxValue);
    Value = std::clamp(Value, Low, High);
    if (Value == FProgress)
        return;
    FProgress = Value;
    update();
}

void TGauge::paintEvent(QPaintEvent*) {
    QPainter Canvas(this);
    const QRect Outer = rect();
    if (Outer.width() < 2 || Outer.height() < 2)
        return;
    // Single-line border, then the bar inside it.
    Canvas.setPen(palette().color(QPalette::WindowText));
    Canvas.setBrush(Qt::NoBrush);
    Canvas.drawRect(Outer.adjusted(0, 0, -1, -1));
    const QRect Inner = Outer.adjusted(1, 1, -1, -1);
    Canvas.fillRect(Inner, BackColor);

    const long long Range = static_cast<long long>(MaxValue) - MinValue;
    const int Percent =
        Range > 0 ? static_cast<int>((static_cast<long long>(FProgress) - MinValue) * 100 / Range)
                  : 0;
    const int Filled = static_cast<int>(static_cast<long long>(Inner.width()) * Percent / 100);
    if (Filled > 0)
        Canvas.fillRect(QRect(Inner.left(), Inner.top(), Filled, Inner.height()), ForeColor);

    Canvas.setPen(palette().color(QPalette::WindowText));
    Canvas.drawText(Inner, Qt::AlignCenter, QString::number(Percent) + QLatin1Char('%'));
}

// ----------------------------------------------------------------- window

TForm::TForm(QWidget* Parent) : QDialog(Parent), FClient(new QWidget(this)) {
    FClient->setGeometry(rect());
}

void TForm::SetClientRect(const QRect& R) {
    FClientRectSet = true;
    FClient->setGeometry(R);
}

void TForm::resizeEvent(QResizeEvent* Event) {
    if (!FClientRectSet)
        FClient->setGeometry(rect());
    QDialog::resizeEvent(Event);
}

// ------------------------------------------------------------ child order

bool IsWindowless(const QWidget* Control) {
    return dynamic_cast<const TLabel*>(Control) || dynamic_cast<const TImage*>(Control) ||
           dynamic_cast<const TBoundLabel*>(Control) ||
           dynamic_cast<const TSpeedButton2*>(Control) || dynamic_cast<const TGauge*>(Control);
}

std::vector<QWidget*> ChildOrder(QWidget* Container) {
    std::vector<QWidget*> Windowless, Windowed;
    if (!Container)
        return Windowless;
    if (auto* Form = dynamic_cast<TForm*>(Container))
        Container = Form->Client();
    for (QObject* Child : Container->children()) {
        if (!Child->isWidgetType())
            continue;
        auto* Control = static_cast<QWidget*>(Child);
        if (Control->isWindow()) // an owned dialog, not a control
            continue;
        (IsWindowless(Control) ? Windowless : Windowed).push_back(Control);
    }
    Windowless.insert(Windowless.end(), Windowed.begin(), Windowed.end());
    return Windowless;
}
