#include "Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <cmath>

namespace {

// The wizard's palette.
const QColor Dark(0x57, 0x4A, 0x76);
const QColor Mid(0x75, 0x75, 0xB3);
const QColor Light(0xC0, 0xC0, 0xDC);
const QColor Paper(0xF8, 0xF8, 0xF8);
// The strips' transparent colour: the button leaves out every pixel of it.
const QColor StripBack(247, 247, 247);

constexpr int StripImageWidth = 112;
constexpr int StripHeight = 24;

struct TBarColours {
    QColor Top, Bottom, Edge, Symbol;
};

// One image of a strip: a pill-shaped bar filling the cell but for a one
// pixel rim, so the cell corners keep the transparent colour.
void DrawBar(QPainter& P, int Left, const TBarColours& C, TButtonArt Kind) {
    const QRectF Bar(Left + 1.5, 1.5, StripImageWidth - 3, StripHeight - 3);
    const qreal Radius = Bar.height() / 2;
    QLinearGradient Fill(0, Bar.top(), 0, Bar.bottom());
    Fill.setColorAt(0, C.Top);
    Fill.setColorAt(1, C.Bottom);
    P.setPen(QPen(C.Edge, 1));
    P.setBrush(Fill);
    P.drawRoundedRect(Bar, Radius, Radius);

    // Round end cap that carries the symbol.
    const qreal Cy = StripHeight / 2.0;
    const qreal Cx = Kind == TButtonArt::Back ? Left + 12.5 : Left + StripImageWidth - 12.5;
    QPen Pen(C.Symbol, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    P.setPen(Pen);
    P.setBrush(Qt::NoBrush);
    switch (Kind) {
    case TButtonArt::Back:
    case TButtonArt::Next: {
        const qreal Dir = Kind == TButtonArt::Back ? -1 : 1;
        P.drawLine(QPointF(Cx - 5 * Dir, Cy), QPointF(Cx + 5 * Dir, Cy));
        P.drawLine(QPointF(Cx + 5 * Dir, Cy), QPointF(Cx + 1 * Dir, Cy - 4));
        P.drawLine(QPointF(Cx + 5 * Dir, Cy), QPointF(Cx + 1 * Dir, Cy + 4));
        break;
    }
    case TButtonArt::Cancel:
        P.setPen(QPen(C.Symbol, 1.5));
        P.drawEllipse(QPointF(Cx, Cy), 7, 7);
        P.setPen(Pen);
        P.drawLine(QPointF(Cx - 3, Cy - 3), QPointF(Cx + 3, Cy + 3));
        P.drawLine(QPointF(Cx - 3, Cy + 3), QPointF(Cx + 3, Cy - 3));
        break;
    case TButtonArt::Finish: {
        // Pole and a 4 x 3 chequered cloth.
        P.setPen(QPen(C.Symbol, 1.5));
        P.drawLine(QPointF(Cx - 6, Cy - 7), QPointF(Cx - 6, Cy + 8));
        P.setPen(Qt::NoPen);
        const qreal Sq = 3;
        for (int Row = 0; Row < 3; ++Row)
            for (int Col = 0; Col < 4; ++Col) {
                P.setBrush((Row + Col) % 2 ? C.Bottom : C.Symbol);
                P.drawRect(QRectF(Cx - 5 + Col * Sq, Cy - 7 + Row * Sq, Sq, Sq));
            }
        P.setBrush(Qt::NoBrush);
        P.setPen(QPen(C.Symbol, 1));
        P.drawRect(QRectF(Cx - 5, Cy - 7, 4 * Sq, 3 * Sq));
        break;
    }
    case TButtonArt::Connect: {
        // A plug: body, two prongs, and the cable.
        P.setPen(Qt::NoPen);
        P.setBrush(C.Symbol);
        P.drawRoundedRect(QRectF(Cx - 4, Cy - 4, 6, 8), 1.5, 1.5);
        P.drawRect(QRectF(Cx + 2, Cy - 3, 4, 1.6));
        P.drawRect(QRectF(Cx + 2, Cy + 1.4, 4, 1.6));
        P.setPen(Pen);
        P.setBrush(Qt::NoBrush);
        QPainterPath Cable(QPointF(Cx - 4, Cy));
        Cable.cubicTo(QPointF(Cx - 7, Cy), QPointF(Cx - 6, Cy + 6), QPointF(Cx - 9, Cy + 6));
        P.drawPath(Cable);
        break;
    }
    case TButtonArt::Yes:
    case TButtonArt::No:
        break;
    }
}

QImage NewSurface(int W, int H, const QColor& Back) {
    QImage Image(W, H, QImage::Format_RGB32);
    Image.fill(Back);
    return Image;
}

void DrawCard(QPainter& P, const QRectF& R, const QColor& Body, const QColor& Chip) {
    P.setPen(QPen(Paper, 2));
    P.setBrush(Body);
    P.drawRoundedRect(R, R.width() * 0.07, R.width() * 0.07);
    const QRectF C(R.left() + R.width() * 0.12, R.top() + R.height() * 0.35, R.width() * 0.2,
                   R.height() * 0.28);
    P.setPen(QPen(Dark, 1));
    P.setBrush(Chip);
    P.drawRoundedRect(C, 2, 2);
    P.drawLine(QPointF(C.left(), C.center().y()), QPointF(C.right(), C.center().y()));
    P.drawLine(QPointF(C.center().x(), C.top()), QPointF(C.center().x(), C.bottom()));
}

// The motif of each step, drawn centred on (Cx, Cy) at scale S (1 = ~100 px).
void DrawMotif(QPainter& P, int Step, qreal Cx, qreal Cy, qreal S) {
    P.save();
    P.translate(Cx, Cy);
    P.scale(S, S);
    const QColor Gold(0xE8, 0xC8, 0x6A);
    QPen Line(Paper, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (Step) {
    case 1: { // languages: a globe
        P.setPen(Line);
        P.setBrush(QColor(0xFF, 0xFF, 0xFF, 40));
        P.drawEllipse(QPointF(0, 0), 42, 42);
        P.setBrush(Qt::NoBrush);
        P.drawEllipse(QPointF(0, 0), 18, 42);
        P.drawLine(QPointF(0, -42), QPointF(0, 42));
        P.drawLine(QPointF(-42, 0), QPointF(42, 0));
        P.drawLine(QPointF(-36, -21), QPointF(36, -21));
        P.drawLine(QPointF(-36, 21), QPointF(36, 21));
        break;
    }
    case 2: // connect the card: a card going into a reader slot
        P.setPen(QPen(Paper, 4));
        P.setBrush(QColor(0xFF, 0xFF, 0xFF, 40));
        P.drawRoundedRect(QRectF(-46, 18, 92, 26), 6, 6);
        P.setPen(QPen(Light, 3));
        P.drawLine(QPointF(-30, 24), QPointF(30, 24));
        DrawCard(P, QRectF(-30, -46, 60, 66), Mid, Gold);
        break;
    case 3: // card check: a card under a magnifier
        DrawCard(P, QRectF(-46, -34, 78, 50), Mid, Gold);
        P.setPen(QPen(Paper, 6, Qt::SolidLine, Qt::RoundCap));
        P.setBrush(QColor(0xFF, 0xFF, 0xFF, 60));
        P.drawEllipse(QPointF(14, 10), 20, 20);
        P.drawLine(QPointF(28, 24), QPointF(44, 40));
        break;
    case 4: // the device: a box with a cable and a light
        P.setPen(QPen(Paper, 4));
        P.setBrush(Mid);
        P.drawRoundedRect(QRectF(-40, -26, 70, 46), 8, 8);
        P.setBrush(QColor(0x7C, 0xD6, 0x7C));
        P.setPen(Qt::NoPen);
        P.drawEllipse(QPointF(-24, -10), 5, 5);
        P.setBrush(Light);
        P.drawRect(QRectF(-8, 4, 30, 5));
        P.setPen(Line);
        P.setBrush(Qt::NoBrush);
        {
            QPainterPath Cable(QPointF(30, 0));
            Cable.cubicTo(QPointF(50, 0), QPointF(30, 40), QPointF(46, 44));
            P.drawPath(Cable);
        }
        break;
    case 5: { // the update: two turning arrows around a card
        DrawCard(P, QRectF(-20, -14, 40, 28), Mid, Gold);
        P.setPen(Line);
        P.setBrush(Qt::NoBrush);
        const QRectF Ring(-42, -42, 84, 84);
        P.drawArc(Ring, 20 * 16, 140 * 16);
        P.drawArc(Ring, 200 * 16, 140 * 16);
        auto Head = [&](qreal Deg, qreal Sign) {
            const qreal A = Deg * M_PI / 180;
            const QPointF Tip(42 * std::cos(A), -42 * std::sin(A));
            const QPointF Tan(-std::sin(A) * Sign, -std::cos(A) * Sign);
            const QPointF Nor(std::cos(A), -std::sin(A));
            P.drawLine(Tip, Tip - Tan * 10 + Nor * 8);
            P.drawLine(Tip, Tip - Tan * 10 - Nor * 8);
        };
        Head(160, 1);
        Head(340, 1);
        break;
    }
    default: { // finish: a chequered flag
        P.setPen(Line);
        P.drawLine(QPointF(-36, -44), QPointF(-36, 46));
        P.setPen(Qt::NoPen);
        for (int Row = 0; Row < 4; ++Row)
            for (int Col = 0; Col < 6; ++Col) {
                P.setBrush((Row + Col) % 2 ? Dark : Paper);
                P.drawRect(QRectF(-34 + Col * 12, -44 + Row * 12, 12, 12));
            }
        break;
    }
    }
    P.restore();
}

QPixmap Check(bool Success) {
    QImage Image(35, 35, QImage::Format_ARGB32_Premultiplied);
    Image.fill(Qt::transparent);
    QPainter P(&Image);
    P.setRenderHint(QPainter::Antialiasing);
    const QColor Top = Success ? QColor(0x5C, 0xC8, 0x5C) : QColor(0xE8, 0x5A, 0x5A);
    const QColor Bottom = Success ? QColor(0x1E, 0x8C, 0x2E) : QColor(0xB0, 0x1E, 0x1E);
    QRadialGradient Fill(QPointF(13, 11), 24);
    Fill.setColorAt(0, Top);
    Fill.setColorAt(1, Bottom);
    P.setPen(QPen(Bottom.darker(130), 1));
    P.setBrush(Fill);
    P.drawEllipse(QRectF(1.5, 1.5, 32, 32));
    P.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (Success) {
        const QPointF Mark[] = {{10, 18}, {15.5, 24}, {25.5, 11.5}};
        P.drawPolyline(Mark, 3);
    } else {
        P.drawLine(QPointF(11.5, 11.5), QPointF(23.5, 23.5));
        P.drawLine(QPointF(11.5, 23.5), QPointF(23.5, 11.5));
    }
    P.end();
    return QPixmap::fromImage(Image);
}

void Bands(QPainter& P, const std::initializer_list<QColor>& Colours, bool Vertical, int W, int H) {
    const int N = static_cast<int>(Colours.size());
    int I = 0;
    for (const QColor& C : Colours) {
        if (Vertical)
            P.fillRect(QRect(I * W / N, 0, (I + 1) * W / N - I * W / N, H), C);
        else
            P.fillRect(QRect(0, I * H / N, W, (I + 1) * H / N - I * H / N), C);
        ++I;
    }
}

} // namespace

QImage ButtonStrip(TButtonArt Kind) {
    QImage Strip = NewSurface(4 * StripImageWidth, StripHeight, StripBack);
    {
        QPainter P(&Strip);
        P.setRenderHint(QPainter::Antialiasing);
        const TBarColours Up{Mid, Dark, Dark.darker(120), Qt::white};
        const TBarColours Disabled{QColor(0xB4, 0xB4, 0xB4), QColor(0x8C, 0x8C, 0x8C),
                                   QColor(0x80, 0x80, 0x80), QColor(0xE6, 0xE6, 0xE6)};
        const TBarColours Down{Dark, Mid.darker(115), Dark.darker(140), Qt::white};
        const TBarColours Exclusive{Dark.darker(115), Dark, Dark.darker(150), Light};
        DrawBar(P, 0 * StripImageWidth, Up, Kind);
        DrawBar(P, 1 * StripImageWidth, Disabled, Kind);
        DrawBar(P, 2 * StripImageWidth, Down, Kind);
        DrawBar(P, 3 * StripImageWidth, Exclusive, Kind);
    }
    // The bar never reaches the cell corners; keep the key pixel exact anyway.
    Strip.setPixelColor(0, StripHeight - 1, StripBack);
    return Strip.convertToFormat(QImage::Format_RGB888);
}

QPixmap LeftPicture(int Step) {
    constexpr int W = 168, H = 326;
    QImage Image = NewSurface(W, H, Dark);
    QPainter P(&Image);
    P.setRenderHint(QPainter::Antialiasing);
    QLinearGradient Fill(0, 0, W * 0.4, H);
    Fill.setColorAt(0, Mid);
    Fill.setColorAt(1, Dark);
    P.fillRect(Image.rect(), Fill);
    // Soft rings behind the motif, placed a little differently on each step.
    P.setPen(Qt::NoPen);
    for (int I = 0; I < 3; ++I) {
        P.setBrush(QColor(0xFF, 0xFF, 0xFF, 14 + 6 * I));
        const qreal R = 110 - 30 * I;
        P.drawEllipse(QPointF(W / 2.0 + (Step % 2 ? 18 : -18), 120 + Step * 4), R, R);
    }
    DrawMotif(P, Step, W / 2.0, 124, 1.0);
    // Six step marks at the bottom, the current one lit.
    for (int I = 1; I <= 6; ++I) {
        const QPointF C(W / 2.0 + (I - 3.5) * 18, H - 40);
        P.setBrush(I == Step ? Paper : (I < Step ? Light : QColor(0xFF, 0xFF, 0xFF, 60)));
        P.drawEllipse(C, I == Step ? 5.5 : 4, I == Step ? 5.5 : 4);
    }
    // A thin light edge towards the window's content.
    P.fillRect(QRect(W - 2, 0, 2, H), Light);
    P.end();
    return QPixmap::fromImage(Image);
}

QPixmap StepPicture(int Step) {
    constexpr int W = 224, H = 40;
    QImage Image = NewSurface(W, H, Paper);
    QPainter P(&Image);
    P.setRenderHint(QPainter::Antialiasing);
    QLinearGradient Fill(0, 0, W, 0);
    Fill.setColorAt(0, Paper);
    Fill.setColorAt(1, Light);
    P.fillRect(Image.rect(), Fill);
    // Steps as a chain of dots, done ones filled, the current one large.
    P.setPen(QPen(Mid, 2));
    P.drawLine(QPointF(24, H / 2.0), QPointF(24 + 5 * 26, H / 2.0));
    for (int I = 1; I <= 6; ++I) {
        const QPointF C(24 + (I - 1) * 26, H / 2.0);
        P.setPen(QPen(Dark, 1.5));
        P.setBrush(I <= Step ? (I == Step ? Dark : Mid) : Paper);
        const qreal R = I == Step ? 8 : 5;
        P.drawEllipse(C, R, R);
    }
    P.setPen(QPen(Dark, 1));
    P.setBrush(QColor(0xFF, 0xFF, 0xFF, 120));
    P.drawEllipse(QPointF(W - 22, H / 2.0), 17, 17);
    P.save();
    // The motif draws in light colours; darken its background circle.
    P.setBrush(Dark);
    P.setPen(Qt::NoPen);
    P.drawEllipse(QPointF(W - 22, H / 2.0), 16, 16);
    P.restore();
    DrawMotif(P, Step, W - 22, H / 2.0, 0.28);
    P.end();
    return QPixmap::fromImage(Image);
}

QPixmap SuccessPicture() {
    return Check(true);
}
QPixmap FailurePicture() {
    return Check(false);
}

QPixmap FlagPicture(TLanguageID Language) {
    constexpr int W = 25, H = 18;
    QImage Image = NewSurface(W, H, Qt::white);
    QPainter P(&Image);
    const QColor Red(0xD5, 0x2B, 0x1E), White(Qt::white), Blue(0x00, 0x38, 0xA8);
    const QColor Green(0x00, 0x92, 0x46), Yellow(0xFF, 0xD5, 0x00);
    switch (Language) {
    case lngEnglish: {
        const QColor Navy(0x01, 0x21, 0x69);
        P.fillRect(Image.rect(), Navy);
        P.setRenderHint(QPainter::Antialiasing);
        P.setPen(QPen(White, 4));
        P.drawLine(0, 0, W, H);
        P.drawLine(0, H, W, 0);
        P.setPen(QPen(Red, 1.5));
        P.drawLine(0, 0, W, H);
        P.drawLine(0, H, W, 0);
        P.setRenderHint(QPainter::Antialiasing, false);
        P.fillRect(QRect(0, 6, W, 6), White);
        P.fillRect(QRect(9, 0, 7, H), White);
        P.fillRect(QRect(0, 7, W, 4), Red);
        P.fillRect(QRect(10, 0, 5, H), Red);
        break;
    }
    case lngCroatian:
        Bands(P, {Red, White, QColor(0x17, 0x17, 0x96)}, false, W, H);
        for (int Y = 0; Y < 3; ++Y)
            for (int X = 0; X < 3; ++X)
                P.fillRect(QRect(10 + X * 2, 5 + Y * 2, 2, 2), (X + Y) % 2 ? White : Red);
        break;
    case lngFrench:
        Bands(P, {QColor(0x00, 0x55, 0xA4), White, QColor(0xEF, 0x41, 0x35)}, true, W, H);
        break;
    case lngGerman:
        Bands(P, {Qt::black, QColor(0xDD, 0x00, 0x00), QColor(0xFF, 0xCE, 0x00)}, false, W, H);
        break;
    case lngItalian:
        Bands(P, {Green, White, QColor(0xCE, 0x2B, 0x37)}, true, W, H);
        break;
    case lngPolish:
        Bands(P, {White, QColor(0xDC, 0x14, 0x3C)}, false, W, H);
        break;
    case lngRussian:
        Bands(P, {White, Blue, Red}, false, W, H);
        break;
    case lngSpanish:
        Bands(P,
              {QColor(0xAA, 0x15, 0x1B), QColor(0xF1, 0xBF, 0x00), QColor(0xF1, 0xBF, 0x00),
               QColor(0xAA, 0x15, 0x1B)},
              false, W, H);
        break;
    case lngUkrainian:
        Bands(P, {QColor(0x00, 0x57, 0xB7), Yellow}, false, W, H);
        break;
    case lngPortugueseBR: {
        P.fillRect(Image.rect(), QColor(0x00, 0x9C, 0x3B));
        P.setRenderHint(QPainter::Antialiasing);
        P.setPen(Qt::NoPen);
        P.setBrush(QColor(0xFF, 0xDF, 0x00));
        const QPointF Rhombus[] = {{12.5, 2}, {23, 9}, {12.5, 16}, {2, 9}};
        P.drawPolygon(Rhombus, 4);
        P.setBrush(QColor(0x00, 0x27, 0x76));
        P.drawEllipse(QPointF(12.5, 9), 4, 4);
        break;
    }
    case lngPersian:
        Bands(P, {QColor(0x23, 0x9F, 0x40), White, QColor(0xDA, 0x00, 0x00)}, false, W, H);
        P.setRenderHint(QPainter::Antialiasing);
        P.setPen(QPen(QColor(0xDA, 0x00, 0x00), 1));
        P.setBrush(Qt::NoBrush);
        P.drawEllipse(QPointF(12.5, 9), 2, 2);
        break;
    }
    P.end();
    return QPixmap::fromImage(Image);
}

QIcon AppIcon() {
    QIcon Icon;
    for (int Size : {16, 32, 48}) {
        QImage Image(Size, Size, QImage::Format_ARGB32_Premultiplied);
        Image.fill(Qt::transparent);
        QPainter P(&Image);
        P.setRenderHint(QPainter::Antialiasing);
        P.scale(Size / 48.0, Size / 48.0);
        QLinearGradient Fill(0, 0, 0, 48);
        Fill.setColorAt(0, Mid);
        Fill.setColorAt(1, Dark);
        P.setPen(Qt::NoPen);
        P.setBrush(Fill);
        P.drawRoundedRect(QRectF(1, 1, 46, 46), 10, 10);
        DrawMotif(P, 5, 24, 24, 0.5);
        P.end();
        Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}
