// SPDX-License-Identifier: MIT
// A Qt program for the plugin's tests: what QImageReader and QImageWriter do
// with CUT files through whatever plugin QT_PLUGIN_PATH leads them to.
//
//   cut_qtN_test formats             the formats and MIME types Qt reads and writes
//   cut_qtN_test read FILE           reads FILE by name and dumps the image
//   cut_qtN_test read-stream FILE    reads FILE's bytes through a QBuffer, format "cut"
//   cut_qtN_test write IN OUT [FMT]  reads IN (any format) and writes it to OUT (as FMT)
//   cut_qtN_test write-stream IN     writes IN as "cut" into a QBuffer
//
// The dump: "format F", "size W H", "indexed 0|1", "text KEY: VALUE" lines,
// then "colours" with 256 RRGGBB words and "pixels" with the indices. A
// failure prints "error TEXT" and exits 1.
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QStringList>

#include <stdio.h>

namespace {

int fail(const QString& text) {
    printf("error %s\n", text.toUtf8().constData());
    return 1;
}

void dump(const QImage& image, const QByteArray& format) {
    printf("format %s\nsize %d %d\nindexed %d\n", format.constData(), image.width(), image.height(),
           image.format() == QImage::Format_Indexed8 ? 1 : 0);
    for (const QString& key : image.textKeys()) {
        printf("text %s: %s\n", key.toUtf8().constData(), image.text(key).toUtf8().constData());
    }
    printf("colours");
    for (const QRgb colour : image.colorTable()) {
        printf(" %06x", colour & 0xFFFFFFu);
    }
    printf("\npixels");
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            printf(" %u", line[x]);
        }
    }
    printf("\n");
}

int read(QImageReader& reader) {
    const QByteArray format = reader.format();
    QImage image;
    if (!reader.read(&image)) {
        return fail(reader.errorString());
    }
    dump(image, format);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString command = args.value(0);
    if (command == "formats" && args.size() == 1) {
        for (const QByteArray& format : QImageReader::supportedImageFormats()) {
            printf("read %s\n", format.constData());
        }
        for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
            printf("write %s\n", format.constData());
        }
        for (const QByteArray& type : QImageReader::supportedMimeTypes()) {
            printf("mime %s\n", type.constData());
        }
        return 0;
    }
    if (command == "read" && args.size() == 2) {
        QImageReader reader(args[1]);
        return read(reader);
    }
    if (command == "read-stream" && args.size() == 2) {
        QFile file(args[1]);
        if (!file.open(QIODevice::ReadOnly)) {
            return fail(file.errorString());
        }
        QBuffer buffer;
        buffer.setData(file.readAll());
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "cut");
        return read(reader);
    }
    if ((command == "write" && (args.size() == 3 || args.size() == 4)) ||
        (command == "write-stream" && args.size() == 2)) {
        const QImage image(args[1]);
        if (image.isNull()) {
            return fail("cannot read " + args[1]);
        }
        QBuffer buffer;
        QImageWriter writer;
        if (command == "write") {
            writer.setFileName(args[2]);
            if (args.size() == 4) {
                writer.setFormat(args[3].toLatin1());
            }
        } else {
            buffer.open(QIODevice::WriteOnly);
            writer.setDevice(&buffer);
            writer.setFormat("cut");
        }
        if (!writer.write(image)) {
            return fail(writer.errorString());
        }
        printf("written\n");
        return 0;
    }
    fprintf(stderr, "usage: see the comment at the top of qt_host_test.cpp\n");
    return 2;
}
