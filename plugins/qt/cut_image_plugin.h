/* SPDX-License-Identifier: MIT */
// The CUT image format for Qt: QImageReader and QImageWriter (and so every
// Qt program, Gwenview, Dolphin's previews, Okular) read a CUT file as an
// indexed image in the colours of the palette file beside it, grey when the
// device is not a named file or the palette cannot be read, and write an
// image as a CUT + PAL pair when the device is a named file. The same source
// builds against Qt 5 and Qt 6.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

class CutImageHandler : public QImageIOHandler {
  public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    // True when device (open, readable) starts like a CUT image; nothing is
    // consumed.
    static bool canRead(QIODevice* device);
};

class CutImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "cut.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};
