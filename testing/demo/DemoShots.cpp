// nvdemo_shots DIR
//
// Checks the demo's pictures in DIR as a person would look at them:
// step1.png to step6.png each show something (not one colour), differ from
// one another and hold text in the heading area; wizard-steps.png holds the
// six side by side, in order. Prints each fault and exits with 1; 0 when
// there is none, 2 on a bad command line.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int Steps = 6;
// Where every step window has its heading (Label3 below the title bar),
// clear of the step dots and the step icon above it.
const QRect HeadingArea(176, 56, 328, 44);

int Faults = 0;

void Fault(const std::string& What) {
    std::printf("demo pictures: %s\n", What.c_str());
    ++Faults;
}

// The picture as it looks on a white page.
QImage Opaque(const QImage& Picture) {
    QImage Page(Picture.size(), QImage::Format_RGB32);
    Page.fill(Qt::white);
    QPainter Painter(&Page);
    Painter.drawImage(0, 0, Picture);
    return Page;
}

bool Unlike(QRgb A, QRgb B) {
    return std::abs(qRed(A) - qRed(B)) + std::abs(qGreen(A) - qGreen(B)) +
               std::abs(qBlue(A) - qBlue(B)) >
           96;
}

// The commonest colour of Area and the share of the pixels it has.
std::pair<QRgb, double> Commonest(const QImage& P, const QRect& Area) {
    std::map<QRgb, int> Count;
    for (int Y = Area.top(); Y <= Area.bottom(); ++Y)
        for (int X = Area.left(); X <= Area.right(); ++X)
            ++Count[P.pixel(X, Y)];
    const auto Top = std::max_element(Count.begin(), Count.end(), [](const auto& A, const auto& B) {
        return A.second < B.second;
    });
    return {Top->first, double(Top->second) / (Area.width() * Area.height())};
}

// Text shows as several marks set apart along the line: columns holding
// pixels unlike the background, in separate runs.
int MarksAlong(const QImage& P, const QRect& Area) {
    const QRgb Background = Commonest(P, Area).first;
    int Runs = 0;
    bool InRun = false;
    for (int X = Area.left(); X <= Area.right(); ++X) {
        bool Ink = false;
        for (int Y = Area.top(); Y <= Area.bottom() && !Ink; ++Y)
            Ink = Unlike(P.pixel(X, Y), Background);
        Runs += Ink && !InRun;
        InRun = Ink;
    }
    return Runs;
}

// The share of the common area's pixels in which A and B differ.
double Difference(const QImage& A, const QImage& B) {
    const int W = std::min(A.width(), B.width()), H = std::min(A.height(), B.height());
    long Differ = 0;
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X)
            Differ += A.pixel(X, Y) != B.pixel(X, Y);
    const long Larger = long(std::max(A.width(), B.width())) * std::max(A.height(), B.height());
    return double(Differ + Larger - long(W) * H) / double(Larger);
}

// Whether All holds Piece at (X, 0): all but a few pixels equal.
bool HoldsAt(const QImage& All, const QImage& Piece, int X) {
    if (X + Piece.width() > All.width() || Piece.height() > All.height())
        return false;
    return Difference(All.copy(X, 0, Piece.width(), Piece.height()), Piece) < 0.01;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nvdemo_shots DIR\n");
        return 2;
    }
    const std::string Dir = argv[1];
    std::vector<QImage> Pictures;
    for (int Step = 1; Step <= Steps; ++Step) {
        const std::string File = Dir + "/step" + std::to_string(Step) + ".png";
        const QImage Read(QString::fromStdString(File));
        if (Read.isNull()) {
            Fault("no picture " + File);
            Pictures.emplace_back();
            continue;
        }
        const QImage P = Opaque(Read);
        const std::string Name = "step " + std::to_string(Step);
        if (Commonest(P, P.rect()).second > 0.8)
            Fault(Name + " is blank: mostly one colour");
        if (!P.rect().contains(HeadingArea))
            Fault(Name + " is too small to have a heading area");
        else if (const int Marks = MarksAlong(P, HeadingArea); Marks < 4)
            Fault(Name + " has no text in its heading area (" + std::to_string(Marks) + " marks)");
        for (size_t Other = 0; Other < Pictures.size(); ++Other)
            if (!Pictures[Other].isNull() && Difference(Pictures[Other], P) < 0.005)
                Fault(Name + " looks the same as step " + std::to_string(Other + 1));
        Pictures.push_back(P);
    }

    const std::string File = Dir + "/wizard-steps.png";
    const QImage Read(QString::fromStdString(File));
    if (Read.isNull()) {
        Fault("no picture " + File);
    } else {
        // Side by side, a small gap between neighbours.
        const QImage All = Opaque(Read);
        int X = 0;
        for (int Step = 1; Step <= Steps; ++Step) {
            const QImage& P = Pictures[Step - 1];
            if (P.isNull())
                continue;
            int At = X;
            while (At < X + 32 && !HoldsAt(All, P, At))
                ++At;
            if (At == X + 32) {
                Fault(File + " does not hold step " + std::to_string(Step) + " at x " +
                      std::to_string(X) + " or just after");
                break;
            }
            X = At + P.width();
        }
    }
    if (Faults == 0)
        std::printf("demo pictures: six steps, each shown with its heading, side by side in %s\n",
                    File.c_str());
    return Faults ? 1 : 0;
}
