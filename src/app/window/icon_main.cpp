// Writes the product picture as the desktop icon: quarbsl-icon OUT.png [SIZE]
// for a bitmap, quarbsl-icon OUT.svg for the scalable icon.
#include <QPainter>
#include <QString>
#include <QSvgGenerator>

#include <cstdio>
#include <cstdlib>

#include "app/window/productpicture.h"

namespace {

// Matches the 48-unit space that PaintProductPicture draws in, so the SVG view box holds the whole
// picture at scale 1.
constexpr int kDrawingSize = 48;

bool WriteSvg(const QString& path) {
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(QSize(kDrawingSize, kDrawingSize));
    svg.setViewBox(QRect(0, 0, kDrawingSize, kDrawingSize));
    svg.setTitle(QStringLiteral("QuarBSL"));
    svg.setDescription(QStringLiteral("A hand-held reader with a sensor probe on its cable"));
    QPainter p;
    // begin fails when the generator cannot open the output, and the caller reports "cannot
    // write".
    if (!p.begin(&svg)) return false;
    p.setRenderHint(QPainter::Antialiasing);
    quarwin::PaintProductPicture(p, kDrawingSize);
    // The result of end is returned so that a failure while finishing the file is reported as
    // well.
    return p.end();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quarbsl-icon OUT.png [SIZE] | quarbsl-icon OUT.svg\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The match is case-sensitive, so "OUT.SVG" goes down the PNG path.
    if (out.endsWith(QStringLiteral(".svg"))) {
        if (!WriteSvg(out)) {
            std::fprintf(stderr, "quarbsl-icon: cannot write %s\n", argv[1]);
            return 1;
        }
        return 0;
    }
    // atoi gives 0 for text that is not a number, and the range check below rejects it.
    const int size = argc == 3 ? std::atoi(argv[2]) : kDrawingSize;
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "quarbsl-icon: SIZE must be 16 to 1024\n");
        return 2;
    }
    if (!quarwin::ProductPicture(size).save(out, "PNG")) {
        std::fprintf(stderr, "quarbsl-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
