// corvane_icon_gen <folder>: writes app_icon.png (256 px), app_icon.ico and
// tray-animation/icon1..8.ico into <folder>. The mark is a brand-blue shield
// with a white check; each tray frame adds a white arc at one of eight
// positions, so the eight frames shown in turn read as a turning ring.
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtCore/QDir>
#include <cmath>
#include <cstdio>

namespace {

const QColor kBrand(0x06, 0x60, 0xC1);

QPainterPath shield(double s) {
  QPainterPath p;
  p.moveTo(0.5 * s, 0.06 * s);
  p.lineTo(0.88 * s, 0.2 * s);
  p.cubicTo(0.88 * s, 0.56 * s, 0.74 * s, 0.8 * s, 0.5 * s, 0.95 * s);
  p.cubicTo(0.26 * s, 0.8 * s, 0.12 * s, 0.56 * s, 0.12 * s, 0.2 * s);
  p.closeSubpath();
  return p;
}

QImage mark(int size, int frame) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  p.fillPath(shield(s), kBrand);
  QPen pen(Qt::white, std::max(1.5, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  if (frame == 0) {
    QPainterPath check;
    check.moveTo(0.32 * s, 0.48 * s);
    check.lineTo(0.45 * s, 0.62 * s);
    check.lineTo(0.69 * s, 0.36 * s);
    p.drawPath(check);
  } else {
    // A quarter ring turning by 45 degrees a frame.
    const QRectF ring(0.3 * s, 0.28 * s, 0.4 * s, 0.4 * s);
    p.drawArc(ring, (90 - 45 * (frame - 1)) * 16, -100 * 16);
  }
  return img;
}

bool save(const QImage& img, const QString& path, const char* format) {
  if (img.save(path, format)) return true;
  std::fprintf(stderr, "corvane_icon_gen: cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_icon_gen <folder>\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir + "/tray-animation");
  bool ok = save(mark(256, 0), dir + "/app_icon.png", "PNG") && save(mark(64, 0), dir + "/app_icon.ico", "ICO");
  for (int n = 1; n <= 8 && ok; ++n) {
    ok = save(mark(32, n), dir + QString("/tray-animation/icon%1.ico").arg(n), "ICO");
  }
  return ok ? 0 : 1;
}
