#include "ImageBtn.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyleOption>
#include <qdrawutil.h>

#include <cstdlib>

namespace {

// The classic dotted fill of a held-down group button: button face and
// button highlight in alternate pixels.
QBrush DottedBrush(const QPalette& Palette) {
    QImage Pattern(8, 8, QImage::Format_RGB32);
    const QRgb Face = Palette.color(QPalette::Button).rgb();
    const QRgb Highlight = Palette.color(QPalette::Light).rgb();
    for (int Y = 0; Y < 8; ++Y)
        for (int X = 0; X < 8; ++X)
            Pattern.setPixel(X, Y, ((X + Y) % 2) ? Highlight : Face);
    return QBrush(Pattern);
}

// Image Index of the strip, with the colours of the disabled image mapped
// and the transparent colour (the strip's bottom-left pixel) made clear.
QImage GlyphImage(const QImage& Strip, int NumGlyphs, int Index, bool Disabled,
                  const QPalette& Palette) {
    const int Width = Strip.width() / NumGlyphs;
    QImage Image =
        Strip.copy(Index * Width, 0, Width, Strip.height()).convertToFormat(QImage::Format_ARGB32);
    const QRgb Clear = Strip.pixel(0, Strip.height() - 1) | 0xFF000000u;
    const QRgb White = qRgb(255, 255, 255);
    const QRgb Grey = qRgb(128, 128, 128);
    const QRgb Highlight = Palette.color(QPalette::Light).rgb();
    const QRgb Shadow = Palette.color(QPalette::Dark).rgb();
    for (int Y = 0; Y < Image.height(); ++Y) {
        auto* Line = reinterpret_cast<QRgb*>(Image.scanLine(Y));
        for (int X = 0; X < Image.width(); ++X) {
            // Transparency goes by the strip's own colour, before mapping.
            const QRgb Pixel = Line[X] | 0xFF000000u;
            if (Pixel == Clear)
                Line[X] = 0u;
            else if (Disabled && Pixel == White)
                Line[X] = Highlight | 0xFF000000u;
            else if (Disabled && Pixel == Grey)
                Line[X] = Shadow | 0xFF000000u;
            else
                Line[X] = Pixel;
        }
    }
    return Image;
}

} // namespace

TSpeedButton2::TSpeedButton2(QWidget* Parent) : QAbstractButton(Parent) {
    setFocusPolicy(Qt::NoFocus);
    // Group members: a click holds the button down and releases the others.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (GroupIndex == 0)
            return;
        if (Down && AllowAllUp) {
            Down = false;
        } else {
            Down = true;
            if (QWidget* Owner = parentWidget())
                for (QObject* Child : Owner->children())
                    if (auto* Other = dynamic_cast<TSpeedButton2*>(Child);
                        Other && Other != this && Other->GroupIndex == GroupIndex && Other->Down) {
                        Other->Down = false;
                        Other->update();
                    }
        }
        update();
    });
}

void TSpeedButton2::UpdateState() {
    if (!isEnabled()) {
        FState = bsDisabled;
        if (isDown())
            setDown(false);
    } else if (GroupIndex != 0 && Down) {
        FState = bsExclusive; // pressing a held-down member keeps it so
    } else if (isDown()) {
        FState = bsDown;
    } else {
        FState = bsUp;
    }
}

void TSpeedButton2::paintEvent(QPaintEvent*) {
    QPainter Canvas(this);
    PaintButton(Canvas);
    Paint(Canvas);
}

void TSpeedButton2::Paint(QPainter&) {}

void TSpeedButton2::PaintButton(QPainter& Canvas) {
    UpdateState();
    Canvas.setFont(font());

    QRect PaintRect = rect();
    if (Flat) {
        if (FState == bsDown || FState == bsExclusive)
            qDrawShadePanel(&Canvas, PaintRect, palette(), true, 1);
        else if (FMouseInControl && FState != bsDisabled)
            qDrawShadePanel(&Canvas, PaintRect, palette(), false, 1);
        else if (!Transparent)
            Canvas.fillRect(PaintRect, palette().color(QPalette::Button));
        PaintRect.adjust(1, 1, -1, -1);
    }
    if (FState == bsExclusive && !(Flat && FMouseInControl))
        Canvas.fillRect(PaintRect, DottedBrush(palette()));

    if (Glyph.isNull())
        return;
    const int Count = NumGlyphs < 1 ? 1 : NumGlyphs;
    if (Glyph.width() / Count <= 0)
        return;
    int Index = static_cast<int>(FState);
    if (FState == bsDown && Count < 3)
        Index = 0;
    if (Index >= Count)
        Index = 0;
    const QImage Image =
        GlyphImage(Glyph, Count, Index, Index == static_cast<int>(bsDisabled), palette());
    // Centred in the paint rectangle; the same place in every state.
    const QPoint At(PaintRect.left() + (PaintRect.width() - Image.width() + 1) / 2,
                    PaintRect.top() + (PaintRect.height() - Image.height() + 1) / 2);
    if (!Transparent && FState != bsExclusive)
        Canvas.fillRect(QRect(At, Image.size()), palette().color(QPalette::Button));
    Canvas.drawImage(At, Image);
}

void TSpeedButton2::changeEvent(QEvent* Event) {
    if (Event->type() == QEvent::EnabledChange) {
        UpdateState();
        update();
    }
    QAbstractButton::changeEvent(Event);
}

void TSpeedButton2::enterEvent(QEnterEvent* Event) {
    FMouseInControl = true;
    if (Flat && isEnabled())
        update();
    QAbstractButton::enterEvent(Event);
}

void TSpeedButton2::leaveEvent(QEvent* Event) {
    FMouseInControl = false;
    if (Flat && isEnabled())
        update();
    QAbstractButton::leaveEvent(Event);
}

TImageBtn::TImageBtn(QWidget* Parent) : TSpeedButton2(Parent) {}

QRect TImageBtn::TextRect() const {
    const int W = width();
    const int H = height();
    int Left = TextMargin;
    int Right = W - TextMargin;
    if (Layout == blGlyphLeft)
        Left = GlyphSize + TextMargin;
    else if (Layout == blGlyphRight)
        Right = W - GlyphSize - TextMargin;
    return QRect(Left, 0, Right - Left, H);
}

void TImageBtn::Paint(QPainter& Canvas) {
    const QRect R = TextRect();
    const QString Text = Decode(Caption2);
    const QFontMetrics Metrics(Canvas.font());
    const int Dx = (R.width() - Metrics.horizontalAdvance(Text)) / 2;

    // The character height in pixels: the font's pixel size, or its point
    // size on this screen.
    const QFont& Font = Canvas.font();
    const int FontHeight =
        Font.pixelSize() > 0 ? Font.pixelSize() : qRound(Font.pointSizeF() * logicalDpiY() / 72.0);
    const int Y = (height() - std::abs(FontHeight)) / 2;

    Canvas.save();
    Canvas.setPen(isEnabled() ? FontColor : QColor(235, 235, 235));
    Canvas.setClipRect(R);
    Canvas.setBackgroundMode(Qt::TransparentMode);
    Canvas.drawText(QPoint(R.left() + Dx, Y + Metrics.ascent()), Text);
    Canvas.restore();
}
