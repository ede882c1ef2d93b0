/*
 * Serves camera pictures as JPEG bytes, either one file read from disk or a test card drawn for
 * the requested size. A request first settles which source applies, then looks in a cache shared
 * by both: key 0 holds the fixed file, any other key is a picture width. On a miss the card is
 * painted as RGB rows and passed to libjpeg, which writes into memory.
 */
#include "camerapictures.h"

#include <QFile>

#include <cmath>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

QByteArray CameraPictures::picture(char code) {
  if (!fixedFile_.isEmpty()) {
    // A file that cannot be opened is cached as an empty array, so the disk is not tried again and
    // the caller sees "no picture".
    if (!cache_.contains(0)) {
      QFile file(fixedFile_);
      cache_.insert(0, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return cache_.value(0);
  }
  int width = 640;
  int height = 480;
  switch (code) {
  case '1':
    width = 160, height = 128;
    break;
  case '2':
    width = 320, height = 240;
    break;
  case '4':
    width = 1280, height = 1024;
    break;
  default: // '3' and anything the camera does not know
    break;
  }
  // Width alone can be the key because the four sizes differ in it.
  auto it = cache_.find(width);
  if (it == cache_.end())
    it = cache_.insert(width, encodeJpeg(width, height));
  return it.value();
}

QByteArray CameraPictures::encodeJpeg(int width, int height) {
  // A test card: colour ramps with rings, so a wrong reassembly is visible at a glance.
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // The ring spacing scales with the picture: at width 640 one unit is 26.7 pixels and a full
      // sine period about 168.
      const double ring = std::hypot(x - cx, y - cy) / (width / 24.0);
      p[0] = static_cast<unsigned char>(255 * x / std::max(1, width - 1));
      p[1] = static_cast<unsigned char>(255 * y / std::max(1, height - 1));
      p[2] = static_cast<unsigned char>(127.5 + 127.5 * std::sin(ring));
    }
  }
  return encodeRgb(rgb, width, height, 85);
}

QByteArray CameraPictures::encodeRgb(const std::vector<unsigned char> &rgb, int width, int height,
                                     int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates and grows it; the caller must release it with
  // free().
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, and they would overwrite a quality set earlier.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Buffer and size are final only after jpeg_finish_compress(); QByteArray takes its own copy.
  QByteArray jpeg(reinterpret_cast<const char *>(buffer), static_cast<qsizetype>(size));
  std::free(buffer);
  return jpeg;
}
