#pragma once

// The wizard's picture button: its face is an image of a strip of up to four
// images (up, disabled, down, exclusive), and it draws its own text,
// Caption2, centred over the picture.

#include <QAbstractButton>
#include <QImage>

#include <cstdint>
#include <string>

#include "Controls.h"

enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
enum TButtonState { bsUp, bsDisabled, bsDown, bsExclusive };

// The platform's speed button under another name: windowless, never takes
// the focus; the click fires when the left button is released over it.
class TSpeedButton2 : public QAbstractButton, public TFontCharset {
public:
    explicit TSpeedButton2(QWidget* Parent);

    QImage Glyph;      // the image strip
    int NumGlyphs = 1; // images in the strip, left to right
    TButtonLayout Layout = blGlyphLeft;
    int Margin = -1;
    int Spacing = 4;
    bool Flat = false;
    bool Transparent = true;
    bool AllowAllUp = false;
    int GroupIndex = 0; // nonzero: member of a button group (held down: exclusive)
    bool Down = false;  // held down as a group member

    TButtonState State() const { return FState; }
    // The text colour; the font colour of the platform.
    QColor FontColor{0xFF, 0xFF, 0xFF};

protected:
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void enterEvent(QEnterEvent* Event) override;
    void leaveEvent(QEvent* Event) override;

    // The base painting: state update, picture of the state (never shifted),
    // no frame and no face for a button that is not flat.
    void PaintButton(QPainter& Canvas);
    // Called by paintEvent after PaintButton.
    virtual void Paint(QPainter& Canvas);

    bool MouseInControl() const { return FMouseInControl; }

private:
    void UpdateState();
    TButtonState FState = bsUp;
    bool FMouseInControl = false;
};

class TImageBtn : public TSpeedButton2 {
public:
    explicit TImageBtn(QWidget* Parent);

    // Setting it does not repaint.
    std::string Caption2;
    int32_t GlyphSize = 0;
    int32_t TextMargin = 0;

    // The text rectangle of the current layout and size.
    QRect TextRect() const;

protected:
    void Paint(QPainter& Canvas) override;
};
