#include "view/jpegdecoder.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace qrl {
namespace {

// libjpeg reports through callbacks; a fatal error jumps back to decode().
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf exit;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail(j_common_ptr cinfo) {
  auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->exit, 1);
}

// Warnings are what libjpeg says when it papers over damage (a premature end,
// a broken entropy segment): the picture would show garbage, so they fail too.
void warnOrTrace(j_common_ptr cinfo, int level) {
  if (level < 0)
    fail(cinfo);
}

// Everything libjpeg touches lives here, outside the frame that calls setjmp,
// so nothing of it is left indeterminate by the jump.
struct Job {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  QImage image;
};

bool run(Job &job, const QByteArray &jpeg) {
  jpeg_decompress_struct &cinfo = job.cinfo;
  if (setjmp(job.errors.exit))
    return false;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = JpegDecoder::kMaxWorkBytes;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.constData()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (qint64(cinfo.image_width) * cinfo.image_height > JpegDecoder::kMaxPixels) {
    std::snprintf(job.errors.message, sizeof job.errors.message, "picture of %ux%u is too large",
                  cinfo.image_width, cinfo.image_height);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  job.image = QImage(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGB888);
  if (job.image.isNull()) {
    std::snprintf(job.errors.message, sizeof job.errors.message, "out of memory");
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = job.image.scanLine(int(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

} // namespace

QImage JpegDecoder::decode(const QByteArray &jpeg) {
  m_error.clear();
  if (jpeg.isEmpty()) {
    m_error = QStringLiteral("no picture data");
    return {};
  }
  Job job;
  job.cinfo.err = jpeg_std_error(&job.errors.base);
  job.errors.base.error_exit = fail;
  job.errors.base.emit_message = warnOrTrace;
  const bool ok = run(job, jpeg);
  // Safe also when creation itself failed: nothing was allocated then.
  jpeg_destroy_decompress(&job.cinfo);
  if (ok)
    return job.image;
  m_error = QString::fromLatin1(job.errors.message);
  return {};
}

} // namespace qrl
