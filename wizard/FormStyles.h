#pragma once

// The look of the wizard's controls: the common colours, the fonts, the
// text styles and the makers of the image buttons and result pictures.

#include <QColor>
#include <QFont>
#include <QString>

#include <string>

#include "Artwork.h"
#include "Controls.h"
#include "ImageBtn.h"

// The common colours: texts, window backgrounds, the fields of the steps'
// results (edits, memos, lists, the gauge).
extern const QColor TextColour;     // #574A76
extern const QColor FormBackground; // #F8F8F8
extern const QColor FieldColour;    // #C0C0DC

// The windows ask for Tahoma and MS Sans Serif. Where the system has no font
// of such a family, the program registers the metric-compatible ones from
// Folder (Debian's fonts-wine) for itself; without them a wider face stands
// in and texts sized for these fonts are cut. Its Tahoma is registered with
// the platform's line metrics and a bold that is drawn bold. Call before the
// first window.
void RegisterWindowsFonts(const QString& Folder = QStringLiteral("/usr/share/wine/fonts"));

// Tahoma at PixelSize pixels.
QFont Tahoma(int PixelSize, bool Bold);
// Sets W's text colour, the WindowText, Text and ButtonText roles, for the
// enabled states; disabled, W shows the platform's grey, RGB(109,109,109).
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
