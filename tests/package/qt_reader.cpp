// SPDX-License-Identifier: MIT
// A Qt program as a user has one: no plugin path of its own, so Qt finds
// image plugins only where it looks by default. Prints whether "cut" is
// among the formats and, for the file given, what QImageReader read.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qt_reader FILE\n");
        return 2;
    }
    if (!QImageReader::supportedImageFormats().contains("cut")) {
        std::printf("no cut among the image formats\n");
        return 1;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull()) {
        std::printf("cannot read: %s\n", qPrintable(reader.errorString()));
        return 1;
    }
    std::printf("format %s, %dx%d, %s, %d colours, CUT colours: %s\n", format.constData(),
                image.width(), image.height(),
                image.format() == QImage::Format_Indexed8 ? "indexed" : "not indexed",
                image.colorCount(), qPrintable(image.text("CUT colours")));
    return 0;
}
