// corvane_ui_shot_index <folder>: writes <folder>/index.html showing every
// screenshot the "ui" tests wrote (grouped by test executable) and exits 1
// when a picture is blank, unreadable or of one colour only, which is how a
// page that failed to paint shows. No pictures at all is not a failure
// (a filtered test run may take none).
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTextStream>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <cstdio>
#include <map>
#include <set>

namespace {

bool oneColour(const QImage& img) {
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); y += 2) {
    for (int x = 0; x < img.width(); x += 2) {
      if (img.pixel(x, y) != first) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_ui_shot_index <folder>\n");
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  std::map<QString, std::set<QString>> shots;
  QDirIterator it(root.path(), {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString rel = root.relativeFilePath(it.next());
    shots[rel.section('/', 0, 0)].insert(rel);
  }
  int bad = 0;
  QString html = "<!doctype html><meta charset=utf-8><title>Corvane screenshots</title>"
                 "<style>body{font-family:sans-serif;background:#f1f6fb}figure{display:inline-block;margin:8px;"
                 "vertical-align:top}img{max-width:560px;border:1px solid #e4edf7}</style>\n";
  for (const auto& [binary, files] : shots) {
    html += "<h2>" + binary.toHtmlEscaped() + "</h2>\n";
    for (const QString& rel : files) {
      const QImage img(root.filePath(rel));
      QString problem;
      if (img.isNull() || img.width() == 0) problem = "unreadable";
      else if (oneColour(img)) problem = "one colour";
      if (!problem.isEmpty()) {
        ++bad;
        std::fprintf(stderr, "corvane_ui_shot_index: %s is %s\n", qPrintable(rel), qPrintable(problem));
      }
      html += "<figure><img src=\"" + rel.toHtmlEscaped() + "\"><figcaption>" + rel.toHtmlEscaped() +
              (problem.isEmpty() ? "" : " — " + problem) + "</figcaption></figure>\n";
    }
  }
  root.mkpath(".");
  QFile out(root.filePath("index.html"));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "corvane_ui_shot_index: cannot write %s\n", qPrintable(out.fileName()));
    return 1;
  }
  out.write(html.toUtf8());
  std::printf("%d screenshots indexed, %d bad\n", static_cast<int>(
      [&] { std::size_t n = 0; for (const auto& [b, f] : shots) n += f.size(); return n; }()), bad);
  return bad == 0 ? 0 : 1;
}
