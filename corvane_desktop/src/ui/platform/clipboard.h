#pragma once
// Clipboard: the system clipboard's text. GUI thread.
#include <QtCore/QString>

namespace corvane::ui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void setText(const QString& text) = 0;
};

class QtClipboard : public Clipboard {
 public:
  void setText(const QString& text) override;
};

}  // namespace corvane::ui
