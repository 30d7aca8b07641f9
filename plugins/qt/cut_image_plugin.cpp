// SPDX-License-Identifier: MIT
#include "cut_image_plugin.h"

#include "cut_desktop.h"
#include "format/cut_image.h"

#include <QFile>
#include <QImage>
#include <QVariant>

#include <string>
#include <vector>

namespace {

// Enough for the header and the longest first record.
constexpr qint64 PROBE_SIZE = CUT_HEADER_SIZE + CUT_LENGTH_SIZE + 0xFFFF;
constexpr qint64 READ_CHUNK = 1 << 16;

// The file's name when the device is a file with one, else empty.
std::string deviceFileName(QIODevice* device) {
    // Only a QFile or a class derived from it has a name here. A QBuffer, for one, gives the empty
    // string, which means grey when reading and a refusal when writing.
    auto* file = qobject_cast<QFile*>(device);
    if (file == nullptr || file->fileName().isEmpty()) {
        return {};
    }
    const QByteArray name = QFile::encodeName(file->fileName());
    return std::string(name.constData(), static_cast<size_t>(name.size()));
}

// Reads the device's bytes up to limit, a chunk at a time, so that memory
// follows what is there rather than what the header claims.
bool readUpTo(QIODevice* device, uint64_t limit, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // With a limit of 150000 the requests are 65536, 65536 and 18928 bytes, so bytes never grows
    // past the limit.
    while (bytes.size() < limit) {
        const uint64_t left = limit - bytes.size();
        const qint64 want =
            left < static_cast<uint64_t>(READ_CHUNK) ? static_cast<qint64>(left) : READ_CHUNK;
        const size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(want));
        const qint64 got = device->read(reinterpret_cast<char*>(bytes.data() + at), want);
        if (got < 0) {
            return false;
        }
        // Cuts off the part of the chunk that was not filled; the next round appends right after
        // the real data.
        bytes.resize(at + static_cast<size_t>(got));
        // Zero bytes may mean the end or just nothing ready yet. The wait of 0 ms asks without
        // blocking, and the loop stops if nothing has come.
        if (got == 0 && !device->waitForReadyRead(0)) {
            break;
        }
    }
    return true;
}

// Peeking leaves the device where it was, so option() can be asked for the size before read() and
// read() still starts at the header.
bool peekHeader(QIODevice* device, CutHeader* header) {
    const QByteArray head = device->peek(CUT_HEADER_SIZE);
    return readCutImageHeader(reinterpret_cast<const uint8_t*>(head.constData()),
                              static_cast<size_t>(head.size()), header);
}

} // namespace

bool CutImageHandler::canRead(QIODevice* device) {
    if (device == nullptr || !device->isReadable()) {
        return false;
    }
    const QByteArray head = device->peek(PROBE_SIZE);
    return looksLikeCut(reinterpret_cast<const uint8_t*>(head.constData()),
                        static_cast<size_t>(head.size()));
}

// Sets the format on success, so that the reader can report it.
bool CutImageHandler::canRead() const {
    if (!canRead(device())) {
        return false;
    }
    setFormat("cut");
    return true;
}

// *image is assigned only at the very end, so a failed read leaves the caller's image as it was.
bool CutImageHandler::read(QImage* image) {
    QIODevice* in = device();
    CutHeader header{};
    if (in == nullptr || !peekHeader(in, &header)) {
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!readUpTo(in, cutReadLimit(header), bytes)) {
        return false;
    }
    CutPicture picture;
    std::string error;
    if (!decodeCutPicture(bytes.data(), bytes.size(), picture, error)) {
        qWarning("CUT: %s", error.c_str());
        return false;
    }
    bytes = {};
    QImage out(picture.width, picture.height, QImage::Format_Indexed8);
    if (out.isNull()) {
        return false;
    }
    // Copied line by line because QImage pads its lines to a multiple of four bytes: a picture 5
    // wide takes 8 bytes a line in out, but 5 in picture.pixels.
    for (int y = 0; y < picture.height; ++y) {
        memcpy(out.scanLine(y), picture.pixels.data() + static_cast<size_t>(y) * picture.width,
               picture.width);
    }
    const CutColours colours = coloursBeside(deviceFileName(in));
    QVector<QRgb> table(PAL_ENTRY_COUNT);
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const PaletteColor c = colours.colors[i];
        table[i] = qRgb(c.red, c.green, c.blue);
    }
    out.setColorTable(table);
    out.setText(QStringLiteral("CUT colours"),
                colours.fromFile ? QStringLiteral("palette file") : QStringLiteral("grey"));
    out.setText(QStringLiteral("CUT palette"), QString::fromStdString(colours.note));
    *image = out;
    return true;
}

// The name is checked before any other work, as the palette file's place follows from it.
bool CutImageHandler::write(const QImage& image) {
    const std::string path = deviceFileName(device());
    if (path.empty()) {
        qWarning("CUT: an image is written with its palette file, so only to a named file");
        return false;
    }
    // An image that is already indexed keeps its indices and colour table; any other is reduced by
    // Qt.
    const QImage indexed = image.format() == QImage::Format_Indexed8
                               ? image
                               : image.convertToFormat(QImage::Format_Indexed8);
    if (indexed.isNull()) {
        return false;
    }
    std::vector<uint8_t> file;
    std::string error;
    // The line length in bytes goes in separately from the width, since Qt's lines may end in
    // padding.
    if (!encodeCutPicture(indexed.constBits(), static_cast<size_t>(indexed.bytesPerLine()),
                          static_cast<uint32_t>(indexed.width()),
                          static_cast<uint32_t>(indexed.height()), file, error)) {
        qWarning("CUT: %s", error.c_str());
        return false;
    }
    PaletteColor colors[PAL_ENTRY_COUNT]{};
    const QVector<QRgb> table = indexed.colorTable();
    // The colour table may be shorter than the palette; entries past its end stay black.
    for (int i = 0; i < PAL_ENTRY_COUNT && i < table.size(); ++i) {
        colors[i] = {static_cast<uint8_t>(qRed(table[i])), static_cast<uint8_t>(qGreen(table[i])),
                     static_cast<uint8_t>(qBlue(table[i]))};
    }
    // The palette first: a pair is never left with an image whose colours
    // were not written.
    std::string palettePath;
    if (!writePaletteBeside(path, colors, palettePath, error)) {
        qWarning("CUT: %s", error.c_str());
        return false;
    }
    const auto size = static_cast<qint64>(file.size());
    // A short write counts as a failure too.
    return device()->write(reinterpret_cast<const char*>(file.data()), size) == size;
}

bool CutImageHandler::supportsOption(ImageOption option) const {
    return option == Size;
}

// Answered from the header alone, without decoding the pixels.
QVariant CutImageHandler::option(ImageOption option) const {
    CutHeader header{};
    if (option != Size || device() == nullptr || !peekHeader(device(), &header)) {
        return {};
    }
    return QSize(header.width, header.height);
}

QImageIOPlugin::Capabilities CutImagePlugin::capabilities(QIODevice* device,
                                                          const QByteArray& format) const {
    // CUT has no signature: a file is claimed by its name (the format Qt
    // takes from its suffix), never by its content alone.
    if (format != "cut") {
        return {};
    }
    Capabilities capabilities;
    // Without an open device Qt is asking what the format can do in general, so both reading and
    // writing are claimed. With one, the device itself decides.
    if (device == nullptr || !device->isOpen() || CutImageHandler::canRead(device)) {
        capabilities |= CanRead;
    }
    if (device == nullptr || !device->isOpen() || device->isWritable()) {
        capabilities |= CanWrite;
    }
    return capabilities;
}

// The handler passes to the caller, which deletes it.
QImageIOHandler* CutImagePlugin::create(QIODevice* device, const QByteArray& format) const {
    auto* handler = new CutImageHandler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}
