/*
 * Checks the JPEG decoder against pictures the simulator's camera code encodes in memory. Good
 * pictures are judged by size and by two sampled colours, since lossy coding rules out an exact
 * comparison. Damaged ones are made by cutting or patching a good picture, and each must give a
 * null image and an error text.
 */
#include "view/jpegdecoder.h"

#include "camerapictures.h"

#include <QTest>

using namespace qrl;

namespace {

// The simulator's test card: red grows left to right, green top to bottom.
QByteArray testCard(int width, int height) { return CameraPictures::encodeJpeg(width, height); }

// Position of the first byte after the start-of-scan header.
qsizetype scanStart(const QByteArray &jpeg) {
  const qsizetype sos = jpeg.indexOf("\xFF\xDA");
  // The length is big-endian and counts its own two bytes but not the marker: 00 0C gives 12, so
  // scan data begins at sos + 14. The quint8 casts keep bytes from 0x80 up from turning negative.
  const int length = (quint8(jpeg.at(sos + 2)) << 8) | quint8(jpeg.at(sos + 3));
  return sos + 2 + length;
}

} // namespace

class TstJpegDecoder : public QObject {
  Q_OBJECT
private slots:
  void decodesTheCamerasPicture_data();
  void decodesTheCamerasPicture();
  void damagedPicturesFail_data();
  void damagedPicturesFail();
};

void TstJpegDecoder::decodesTheCamerasPicture_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("height");
  QTest::newRow("160x128") << 160 << 128;
  QTest::newRow("1280x1024") << 1280 << 1024;
}

void TstJpegDecoder::decodesTheCamerasPicture() {
  QFETCH(int, width);
  QFETCH(int, height);
  JpegDecoder decoder;
  const QImage image = decoder.decode(testCard(width, height));
  QVERIFY2(!image.isNull(), qPrintable(decoder.error()));
  QCOMPARE(image.size(), QSize(width, height));
  const QColor corner = image.pixelColor(width - 1, 0);
  QVERIFY2(corner.red() > 235 && corner.green() < 20, qPrintable(corner.name()));
  // Half of the red range is about 128 and a quarter of the green about 64; swapped axes or
  // channels would miss these.
  const QColor middle = image.pixelColor(width / 2, height / 4);
  QVERIFY2(qAbs(middle.red() - 128) < 12 && qAbs(middle.green() - 64) < 12,
           qPrintable(middle.name()));
}

void TstJpegDecoder::damagedPicturesFail_data() {
  QTest::addColumn<QByteArray>("jpeg");
  const QByteArray good = testCard(320, 240);
  const qsizetype scan = scanStart(good);
  QTest::newRow("nothing") << QByteArray();
  QTest::newRow("not a JPEG") << QByteArray("GIF89a and so on, nothing like a picture");
  QTest::newRow("header only") << good.left(scan);
  QTest::newRow("cut in the scan") << good.left(scan + (good.size() - scan) / 2);
  // A JPEG ends in the two-byte marker FF D9, so only that is lost.
  QTest::newRow("cut before the end marker") << good.left(good.size() - 2);
  QByteArray marker = good;
  marker.insert(scan + 500, "\xFF\xD3");
  QTest::newRow("stray marker in the scan") << marker;
  // A header claiming 65000 x 65000 pixels must not make us allocate them.
  QByteArray huge = good;
  const qsizetype sof = huge.indexOf("\xFF\xC0");
  // After the marker come two length bytes and one precision byte, then height and width, high
  // byte first: 0xFDE8 is 65000.
  huge[sof + 5] = char(0xFD), huge[sof + 6] = char(0xE8);
  huge[sof + 7] = char(0xFD), huge[sof + 8] = char(0xE8);
  QTest::newRow("huge dimensions") << huge;
}

void TstJpegDecoder::damagedPicturesFail() {
  QFETCH(QByteArray, jpeg);
  JpegDecoder decoder;
  QVERIFY(decoder.decode(jpeg).isNull());
  QVERIFY(!decoder.error().isEmpty());
  // The decoder is good for the next picture.
  QVERIFY(!decoder.decode(testCard(16, 16)).isNull());
  // A success must also clear the error the damaged picture left.
  QVERIFY(decoder.error().isEmpty());
}

QTEST_GUILESS_MAIN(TstJpegDecoder)
#include "tst_jpegdecoder.moc"
